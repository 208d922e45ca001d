// The Quillon device key: from a GPU's family, name and memory, from the
// machine's GPUs (a fake host), the requirement message, and a bundle's
// support for a key.

#include "server/backends/quillon/quillon_device.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/system_info/recipe_availability.h"
#include "tests/support/fixed_system_info.h"

namespace nimbo::backends::quillon {
namespace {

using nlohmann::json;

// Sets no family, so detection has to derive it from the name: the tests below see "Brevik RX
// 7790" as kv40X and "Brevik RX 8870" as kv60X.
GpuInfo gpu(const std::string& name, double vram_gb) {
    GpuInfo info;
    info.name = name;
    info.available = true;
    info.vram_gb = vram_gb;
    return info;
}

// The GPUs are captured by value because the returned function is called after host() has ended,
// and each call builds a fresh probe from them.
testing::ScopedSystemInfo::ProbeMaker host(GpuInfo integrated, std::vector<GpuInfo> discrete) {
    return [integrated, discrete] {
        auto info = std::make_unique<testing::FixedSystemInfo>();
        info->integrated = integrated;
        info->discrete = discrete;
        return info;
    };
}

// Gives the text of the refusal, or an empty string when the machine has a device key.
std::string requirement() {
    try {
        require_quillon_device();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The message for a machine without any GPU. When GPUs were found but none fits, the tests expect
// ", found" and their families after it.
const std::string kRequirement =
    "Quillon requires an Corvane Mirel Lumbra (kv501), Brevik kv601 32 GB (Atelier Z48) or Brevik kv601 16 GB (Vanta "
    "Z36 Kesh, Vanta Z36) GPU";

TEST(QuillonDevice, KeysByFamilyNameAndMemory) {
    // A kv501 needs neither name nor memory. For kv601 the memory decides, with some slack below
    // the nominal size: 30 still counts as 32 GB and 14 as 16 GB, but 12 gets no key. Unknown
    // memory (0 or -1) is taken as the larger card. In the kv60X family a name with "z24" in
    // either case is refused, even with 16 GB.
    const struct {
        std::string family, name;
        double vram;
        std::string key;
    } cases[] = {
        {"kv501", "any", 0, "mirel-lumbra"},
        {"kv601", "x", 0, "brevik-z48"},
        {"kv601", "x", -1, "brevik-z48"},
        {"kv601", "x", 16, "kv601-16gb"},
        {"kv601", "x", 30.0, "brevik-z48"},
        {"kv601", "x", 14.0, "kv601-16gb"},
        {"kv601", "x", 12, ""},
        {"kv60X", "Brevik Z24", 32, ""},
        {"kv60X", "a z24 b", 16, ""},
        {"kv60X", "Brevik RX 8870", 16, "kv601-16gb"},
        {"kv40X", "x", 32, ""},
        {"", "x", 32, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillon_device_key(c.family, c.name, c.vram), c.key) << c.family << " " << c.name << " " << c.vram;
}

TEST(QuillonDevice, TheMachineKeyComesFromItsFirstGpuWithOne) {
    {
        // The integrated kv501 is looked at before a discrete kv60X.
        testing::ScopedSystemInfo scope(host(gpu("Corvane Brevik 780M Graphics", 0), {gpu("Brevik RX 8870", 16)}),
                                        build_recipes_info);
        EXPECT_EQ(require_quillon_device(), "mirel-lumbra");
    }
    {
        testing::ScopedSystemInfo scope(
            host(testing::unavailable_gpu("none"), {gpu("Brevik RX 7790", 16), gpu("Brevik RX 8870", 16)}),
            build_recipes_info);
        // Collects the families passed over before the match. The RX 7790 is listed as kv40X; the
        // RX 8870 gives the key and is not listed, nor is the unavailable integrated GPU.
        std::vector<std::string> found;
        EXPECT_EQ(detect_quillon_device(&found), "kv601-16gb");
        EXPECT_EQ(found, std::vector<std::string>{"kv40X"});
    }
    {
        // The same family as the card above, but the Z24 in its name rules it out, so both
        // families are reported in the order they were looked at.
        testing::ScopedSystemInfo scope(
            host(testing::unavailable_gpu("none"), {gpu("Brevik RX 7790", 16), gpu("Brevik RX 8870 Z24", 32)}),
            build_recipes_info);
        EXPECT_EQ(requirement(), kRequirement + ", found kv40X, kv60X");
    }
    {
        testing::ScopedSystemInfo scope(host(testing::unavailable_gpu("none"), {}), build_recipes_info);
        EXPECT_EQ(requirement(), kRequirement);
    }
}

TEST(QuillonDevice, ABundleAllowsTheKeysItsInfoDoesNotRefuse) {
    const auto with = [](const json& devices) { return json{{"devices", devices}}; };
    // A bundle that does not list its devices in an object, whether the info is null, the key is
    // missing or it holds an array, refuses nothing.
    EXPECT_TRUE(quillon_device_supported(nullptr, "kv601-16gb"));
    EXPECT_TRUE(quillon_device_supported(json::object(), "kv601-16gb"));
    EXPECT_TRUE(quillon_device_supported(with(json::array()), "kv601-16gb"));
    // Once "devices" is an object it counts as the full list: a key that is missing from it, or
    // whose entry is not an object, is refused.
    EXPECT_FALSE(quillon_device_supported(with(json::object()), "kv601-16gb"));
    EXPECT_FALSE(quillon_device_supported(with({{"kv601-16gb", "yes"}}), "kv601-16gb"));
    for (const char* state : {"unsupported", "not_a_target"})
        EXPECT_FALSE(quillon_device_supported(with({{"kv601-16gb", {{"state", state}}}}), "kv601-16gb")) << state;
    // Only the two states above refuse a listed key. Another state, or none, lets it through.
    EXPECT_TRUE(quillon_device_supported(with({{"kv601-16gb", {{"state", "experimental"}}}}), "kv601-16gb"));
    EXPECT_TRUE(quillon_device_supported(with({{"kv601-16gb", json::object()}}), "kv601-16gb"));
}

}  // namespace
}  // namespace nimbo::backends::quillon
