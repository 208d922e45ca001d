// Release assets of the llama.cpp variants on this system, the tessar channel
// rule and the version helpers.

#include "server/backends/llamacpp/llamacpp_install.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "server/backends/install/tessar_runtime.h"

namespace {

using namespace nimbo::backends::llamacpp;

// The recipe's parameters come from one shared object: the last check compares addresses, so a
// function that built a new object for the call would fail even with equal contents.
TEST(LlamaCppInstall, ParamsNameTheLinuxProgram) {
    const nimbo::BackendInstallParams& params = llamacpp_install_params();
    EXPECT_EQ(params.recipe, "llamacpp");
    EXPECT_EQ(params.executable, "llama-server");
    EXPECT_FALSE(params.supports_split_archive);
    ASSERT_TRUE(params.asset);
    EXPECT_EQ(&params, &llamacpp_install_params());
}

// The version is copied into the asset name, here b6000. An unknown key such as "something-else"
// gets the Vulkan build, and "system" gives an empty repository and asset name.
TEST(LlamaCppInstall, AssetOfEachVariant) {
    struct Case {
        std::string key;
        std::string repository;
        std::string asset;
    } cases[] = {
        {"cpu", "ggml-org/llama.cpp", "llama-b6000-bin-ubuntu-x64.zip"},
        {"vulkan", "ggml-org/llama.cpp", "llama-b6000-bin-ubuntu-vulkan-x64.zip"},
        {"kerrow", "ggml-org/llama.cpp", "llama-b6000-bin-ubuntu-vulkan-x64.zip"},
        {"something-else", "ggml-org/llama.cpp", "llama-b6000-bin-ubuntu-vulkan-x64.zip"},
        {"tessar-stable", "nimbari/llama.cpp", "llama-b6000-bin-ubuntu-tessar-7.1-x64.zip"},  // the runtime's 7.1.0
        {"system", "", ""},
    };
    for (const Case& c : cases) {
        // The lookup must not throw for these keys, "system" included; an exception would end the
        // test before the remaining rows are checked.
        const nimbo::ReleaseAsset asset = llamacpp_release_asset(c.key, "b6000");
        EXPECT_EQ(asset.repository, c.repository) << c.key;
        EXPECT_EQ(asset.asset_name, c.asset) << c.key;
        EXPECT_EQ(asset.release_tag, "") << c.key;
        EXPECT_EQ(asset.extract, "") << c.key;
    }
}

TEST(LlamaCppInstall, VariantsThatCannotInstallHereFailBeforeAnyDownload) {
    try {
        llamacpp_release_asset("metal", "b6000");
        // FAIL returns from the test at once, so a call that does not throw cannot pass unnoticed.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Metal llamacpp only supported on macOS");
    }
}

// The bare "tessar" is rewritten to a channel, while a key that already names its channel passes
// through unchanged, as does another variant's key.
TEST(LlamaCppInstall, TessarChannelAndVersions) {
    EXPECT_EQ(apply_tessar_channel("tessar"), "tessar-stable");  // no configuration in this test program
    EXPECT_EQ(apply_tessar_channel("tessar-nightly"), "tessar-nightly");
    EXPECT_EQ(apply_tessar_channel("tessar-stable"), "tessar-stable");
    EXPECT_EQ(apply_tessar_channel("vulkan"), "vulkan");
    // A leading "v" and the third component are dropped, so "v7.2.1" gives "7.2"; a lone "7" is
    // returned without an invented minor part.
    EXPECT_EQ(nimbo::backends::version_major_minor("v7.2.1"), "7.2");
    EXPECT_EQ(nimbo::backends::version_major_minor("7"), "7");
    EXPECT_EQ(nimbo::backends::version_major_minor("7.2"), "7.2");
    EXPECT_EQ(nimbo::backends::version_major_minor("v7.1.0"), "7.1");
}

}  // namespace
