/*
 * Checks how installed and expected backend versions are read, compared and reported. Version
 * files and pin files come from fixture trees, while BackendHost supplies the configuration and
 * installed executables for the other tests. The functions under test take just recipe and backend
 * names, so the host they describe is process-wide state, and a BackendHost must exist before they
 * are called.
 */
#include "server/system_info/install_facts.h"

#include <gtest/gtest.h>

#include "server/utils/paths/path_utils.h"
#include "tests/system_info/backend_host.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::BackendHost;
using testing::MachineTree;
using testing::ScopedEnv;

TEST(VersionFile, TrimmedFirstLineOrUnknown) {
    MachineTree tree;
    tree.write("v1", "  b4500\r\nsecond\n");
    // The first line is blank, which gives the same "unknown" as an absent file.
    tree.write("v2", "\n");
    EXPECT_EQ(read_version_file((tree.path() / "v1").string()), "b4500");
    EXPECT_EQ(read_version_file((tree.path() / "v2").string()), "unknown");
    EXPECT_EQ(read_version_file((tree.path() / "absent").string()), "unknown");
}

TEST(Versions, CompareByNumbersAndMatchPins) {
    // Parts compare as numbers, so 10 beats 9 although "1.10" sorts before "1.9" as text. A
    // missing part counts as zero, and text with no number, such as "latest", compares equal to
    // anything tried here.
    EXPECT_EQ(compare_versions("1.10", "1.9"), 1);
    EXPECT_EQ(compare_versions("b4499", "b4500"), -1);
    EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
    EXPECT_EQ(compare_versions("latest", "b1"), 0);
    EXPECT_EQ(compare_versions("x", "x"), 0);
    // This number does not fit in 64 bits, yet it must still rank above 1 instead of wrapping or
    // throwing.
    EXPECT_EQ(compare_versions("99999999999999999999999", "1"), 1);
    EXPECT_TRUE(version_matches_pin("1.2.3", "1.2.3"));
    // A suffix after the pin is accepted, but not a further digit: "1.2.30" starts with the text
    // "1.2.3" and is still another version.
    EXPECT_TRUE(version_matches_pin("1.2.3-hotfix", "1.2.3"));
    EXPECT_FALSE(version_matches_pin("1.2.30", "1.2.3"));
    EXPECT_FALSE(version_matches_pin("1.2", "1.2.3"));
}

TEST(InstallFacts, InstalledCheckAndVersions) {
    BackendHost host;
    std::string message;
    EXPECT_FALSE(is_backend_installed("llamacpp", "cpu", message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(installed_backend_version("llamacpp", "cpu"), "unknown");
    EXPECT_EQ(installed_backend_version("cloud", "cloud"), "");

    host.install("llamacpp", "cpu", "llama-server", "b8664\n");
    EXPECT_TRUE(is_backend_installed("llamacpp", "cpu", message));
    EXPECT_EQ(installed_backend_version("llamacpp", "cpu"), "b8664");
    // The system backend has no version record.
    EXPECT_FALSE(is_backend_installed("llamacpp", "system", message));
    // The system backend is found through PATH, so the copy installed above for cpu did not count
    // for it.
    host.put_on_path("llama-server");
    EXPECT_TRUE(is_backend_installed("llamacpp", "system", message));
    EXPECT_EQ(installed_backend_version("llamacpp", "system"), "unknown");
}

TEST(InstallFacts, ExpectedVersionsFollowTheTessarChannel) {
    // Expected values are read from the shipped pin file, so changing a pin there does not break
    // this test.
    const json pins = load_version_pins(utils::get_resource_path("resources/backend_versions.json"));
    {
        // The block ends this host before the nightly one is created, so the two configurations do
        // not overlap. With no channel configured, the stable pin applies.
        BackendHost host;
        EXPECT_EQ(expected_backend_version("llamacpp", "cpu"), pins["llamacpp"]["cpu"]);
        EXPECT_EQ(expected_backend_version("llamacpp", "tessar"), pins["llamacpp"]["tessar-stable"]);
        EXPECT_EQ(expected_backend_version("llamacpp", "system"), "");
        EXPECT_EQ(expected_backend_version("no-such-recipe", "cpu"), "");
    }
    BackendHost nightly(json{{"tessar_channel", "nightly"}});
    EXPECT_EQ(expected_backend_version("llamacpp", "tessar"), pins["llamacpp"]["tessar-nightly"]);
}

TEST(InstallFacts, VllmOverridesAndFileFailures) {
    MachineTree tree;
    // Just the nested override object is returned; the general "0.9" pin beside it is left out.
    tree.write("versions.json", R"({"vllm": {"tessar": "0.9", "tessar_arch_overrides": {"kv40X": "0.8"}}})");
    EXPECT_EQ(load_vllm_arch_overrides((tree.path() / "versions.json").string()), (json{{"kv40X", "0.8"}}));
    tree.write("broken.json", "[1,");
    // Malformed JSON and an absent file both yield an empty object, not an exception.
    EXPECT_EQ(load_version_pins((tree.path() / "broken.json").string()), json::object());
    EXPECT_EQ(load_vllm_arch_overrides((tree.path() / "absent.json").string()), json::object());
}

TEST(InstallFacts, LatestTrackingAndInstallHint) {
    // The setting is looked up per backend: "latest" under vulkan_bin does not make cpu track the
    // latest release.
    BackendHost host(json{{"llamacpp", {{"vulkan_bin", "latest"}}}, {"no_fetch_executables", false}});
    EXPECT_TRUE(tracks_latest_release("llamacpp", "vulkan"));
    EXPECT_FALSE(tracks_latest_release("llamacpp", "cpu"));
    EXPECT_EQ(backend_install_hint("llamacpp", "cpu"), R"(POST /v1/install {"recipe": "llamacpp", "backend": "cpu"})");
    {
        // The environment variable makes cpu track the latest release although the configuration
        // names just vulkan. The inner block confines it to this check.
        ScopedEnv env("NIMBARI_LLAMACPP_CPU_BIN", "latest");
        EXPECT_TRUE(tracks_latest_release("llamacpp", "cpu"));
    }
    // The newer host's configuration takes effect while the first host is still alive. With
    // fetching turned off, no install request is suggested.
    BackendHost offline(json{{"no_fetch_executables", true}});
    EXPECT_EQ(backend_install_hint("llamacpp", "cpu"), "");
}

}  // namespace
}  // namespace nimbo
