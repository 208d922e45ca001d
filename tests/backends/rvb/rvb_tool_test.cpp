/*
 * Tests the code that finds the rvb tool, runs it and reads its answers. The fixture gives each
 * test its own cache directory, no bin setting and a default configuration, so a lookup starts
 * from nothing. Tests that need a working tool point the bin setting at an RvbTool program, steer
 * its replies with set_control or set_models, call the rvb functions, and read back the argument
 * vectors it recorded. The parsers of the installed list and of the validation report are tested
 * on plain strings, without the fixture.
 */
#include "server/backends/rvb/rvb_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/utils/paths/path_utils.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::rvb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RvbTool;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// The replace option drops whatever mode the new file had and leaves read, write and execute for
// the owner alone. The execute bit is needed because one of these scripts is really run.
void write_program(const fs::path& path, const std::string& text) {
    testing::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// A cache directory of its own, no bin setting, no configuration.
class RvbToolTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so cache_ already has its path. The destructor body
    // runs before members are destroyed, so the override is changed while the directory still
    // exists.
    RvbToolTest() { utils::set_cache_dir_override(cache_.path().string()); }
    ~RvbToolTest() override { utils::set_cache_dir_override(""); }

    fs::path install_dir() const { return cache_.path() / "bin" / "rvb" / "npu"; }

    ScopedTempDir cache_;
    ScopedEnv no_bin_{"NIMBARI_RVB_NPU_BIN", std::nullopt};
    testing::ScopedConfig config_{testing::ScopedConfig::defaults_with()};
};

// The places are filled from the lowest priority to the highest, and the earlier ones stay filled.
// Each new answer therefore shows precedence, not just that a file was found.
TEST_F(RvbToolTest, TheExecutableIsTheBinSettingThenTheSystemToolThenTheInstallTree) {
    EXPECT_EQ(find_rvb_executable(), "");

    // Two levels below the install directory; an upper-case name and a path
    // with a shell character do not count.
    write_program(install_dir() / "a&b" / "rvb", "#!/bin/sh\n");
    write_program(install_dir() / "RVB", "#!/bin/sh\n");
    EXPECT_EQ(find_rvb_executable(), "");
    write_program(install_dir() / "x" / "y" / "rvb", "#!/bin/sh\n");
    EXPECT_EQ(find_rvb_executable(), (install_dir() / "x" / "y" / "rvb").string());

    // prefer_system with no rvb on PATH falls through to the install tree.
    ScopedTempDir path_dir;
    // PATH becomes this one empty directory, so an rvb installed on the host cannot be picked up.
    ScopedEnv path("PATH", path_dir.path().string());
    testing::ScopedConfig prefer(testing::ScopedConfig::defaults_with({{"rvb", {{"prefer_system", true}}}}));
    EXPECT_EQ(find_system_rvb_executable(), "");
    EXPECT_EQ(find_rvb_executable(), (install_dir() / "x" / "y" / "rvb").string());
    // The same call now gives a different answer, so the lookup must not keep a result from an
    // earlier call.
    write_program(path_dir.path() / "rvb", "#!/bin/sh\n");
    EXPECT_EQ(find_rvb_executable(), (path_dir.path() / "rvb").string());

    // The bin setting wins, as it is, even for a file that is not there.
    ScopedTempDir custom;
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", (custom.path() / "my rvb").string());
    EXPECT_EQ(find_rvb_executable(), (custom.path() / "my rvb").string());
}

// Every call of the tool is an argument vector: a path with blanks runs as it
// is, and a path no command-name rule accepts is never run, whatever names it.
TEST_F(RvbToolTest, EveryCallIsAnArgumentVectorAndAnUnsafePathIsNeverRun) {
    ScopedTempDir dir;
    const fs::path spaced = dir.path() / "tool dir" / "rvb";
    fs::create_directories(spaced.parent_path());
    RvbTool tool;
    fs::copy_file(tool.program(), spaced);
    // The models and the recorded calls are shared by the original program and its copies: what
    // the copy in "tool dir" is asked shows up in tool.calls().
    tool.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", true}}}));
    {
        ScopedEnv bin("NIMBARI_RVB_NPU_BIN", spaced.string());
        RvbVersionCache cache;
        EXPECT_EQ(rvb_version(cache), "v0.9.21");
        EXPECT_EQ(rvb_list_installed(), std::vector<std::string>{"llama3.2:1b"});
        std::string error;
        EXPECT_TRUE(rvb_validate("", error)) << error;
        // Three functions, three calls: none of them starts the tool a second time, for instance
        // to probe it first.
        EXPECT_EQ(tool.calls().size(), 3u);
        EXPECT_EQ(tool.calls()[0], json::array({"version", "--json"}));
        EXPECT_EQ(tool.calls()[1], json::array({"list", "--filter", "installed", "--quiet", "--json"}));
        EXPECT_EQ(tool.calls()[2], json::array({"validate", "--json"}));
    }

    // A directory whose name a shell would run as a second command.
    const fs::path marker = dir.path() / "ran";
    // The marker path has slashes of its own, so this is a chain of nested directories and needs
    // create_directories.
    const fs::path evil = dir.path() / ("x;touch " + marker.string() + ";") / "rvb";
    fs::create_directories(evil.parent_path());
    // A working copy is put there, so the refusals below cannot come from a missing file.
    fs::copy_file(tool.program(), evil);
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", evil.string());
    RvbVersionCache cache;
    // Each function reports the refusal in its own way: the version is "unknown", the list is
    // empty, validation returns false with a message, and removal throws.
    EXPECT_EQ(rvb_version(cache), "unknown");
    EXPECT_TRUE(rvb_list_installed().empty());
    std::string error;
    EXPECT_FALSE(rvb_validate("", error));
    EXPECT_EQ(error, "RVB path contains invalid characters");
    EXPECT_THROW(rvb_remove("llama3.2:1b"), std::runtime_error);
    // Still the three calls from the block above; the copy under the odd path would have recorded
    // a fourth.
    EXPECT_EQ(tool.calls().size(), 3u);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RvbToolTest, VersionFromJsonOrBannerIsCachedOnlyWhenFound) {
    RvbTool tool;
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", tool.program().string());
    // A version without a leading v gets one, and "v1.0.2" keeps the one it has. From a banner
    // just the version word is taken, without the build note or later lines. A JSON version that
    // is the number 3 is not accepted.
    const std::pair<json, std::string> cases[] = {
        {{{"version", "0.9.21"}}, "v0.9.21"},
        {{{"version", "v1.0.2"}}, "v1.0.2"},
        {{{"version_output", "RVB v0.9.21 (build 7)\nmore\n"}}, "v0.9.21"},
        {{{"version_output", "riverbolt (no banner)\n"}}, "unknown"},
        {{{"version_output", "{\"version\": 3}"}}, "unknown"},
        {{{"version", ""}}, ""},
    };
    for (const auto& [control, expected] : cases) {
        tool.set_control(control);
        // A fresh cache for each case, otherwise the first version found would answer for the
        // rest.
        RvbVersionCache cache;
        EXPECT_EQ(rvb_version(cache), expected) << control.dump();
    }
    // "unknown" is asked again; a version found is kept.
    RvbVersionCache cache;
    tool.set_control({{"version_output", "nothing"}});
    EXPECT_EQ(rvb_version(cache), "unknown");
    tool.set_control({{"version", "0.9.21"}});
    EXPECT_EQ(rvb_version(cache), "v0.9.21");
    tool.set_control({{"version", "2.0.0"}});
    EXPECT_EQ(rvb_version(cache), "v0.9.21");
    // The table has six cases, each asking once. After it come one ask for "unknown" and one that
    // finds 0.9.21, eight in all; the last lookup is served from the cache.
    EXPECT_EQ(tool.calls_of("version").size(), std::size(cases) + 2);
}

TEST(RvbInstalledList, JsonNamesElseTheDashedLinesOfTheText) {
    // An entry counts when it is an object whose name is a string. The one with just an id, the
    // one named 3 and the bare "b" are skipped without spoiling their neighbours.
    EXPECT_EQ(parse_rvb_installed_list(
                  R"({"models": [{"name": "a:1b"}, {"id": "x"}, {"name": 3}, "b", {"name": "qwen3:0.6b"}]})"),
              (std::vector<std::string>{"a:1b", "qwen3:0.6b"}));
    EXPECT_TRUE(parse_rvb_installed_list(R"({"models": []})").empty());
    // Indentation, trailing blanks and a carriage return are trimmed off. A dash with nothing
    // after it gives no name, and lines without a dash are ignored.
    EXPECT_EQ(parse_rvb_installed_list("Models:\n  - llama3.2:1b\r\n- qwen3:0.6b   \n-\n- \nother\n"),
              (std::vector<std::string>{"llama3.2:1b", "qwen3:0.6b"}));
    EXPECT_EQ(parse_rvb_installed_list(R"({"models": {"name": "x"}})"), std::vector<std::string>{});
}

TEST_F(RvbToolTest, RemovalReportsItsFailuresAndStopsAToolThatHangs) {
    // The inner handler checks the message and rethrows, so that the macro can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                // No executable can be found at this point either, so the message shows that the
                // model name is checked before the lookup.
                rvb_remove("");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "RVB model has empty checkpoint field, cannot delete");
                throw;
            }
        },
        std::runtime_error);
    try {
        rvb_remove("a:1b");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RVB executable not found");
    }
    RvbTool tool;
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", tool.program().string());
    tool.set_models(json::array({{{"name", "a:1b"}, {"installed", true}}}));
    rvb_remove("a:1b");
    // Removal clears the installed flag; the entry itself stays in the tool's list.
    EXPECT_EQ(tool.models()[0]["installed"], false);
    EXPECT_EQ(tool.calls_of("remove").back(), json::array({"remove", "a:1b"}));
    // A name that starts with a dash would reach the tool as an option. It is refused as
    // std::invalid_argument, which is no std::runtime_error, so callers must handle it separately.
    EXPECT_THROW(rvb_remove("--all"), std::invalid_argument);

    tool.set_control({{"remove_exit", 4}});
    try {
        rvb_remove("a:1b");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RVB remove failed for a:1b (exit code 4)");
    }
    tool.set_control({{"remove_hang", true}});
    const auto started = std::chrono::steady_clock::now();
    try {
        // The second argument is the time limit, kept small so that the hanging tool is given up
        // quickly.
        rvb_remove("a:1b", 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RVB remove timed out for a:1b");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(RvbValidation, TheReportDecidesElseTheExitCode) {
    struct Case {
        std::string output;
        int exit_code;
        bool ready;
        std::string error;
    };
    // A boolean ready of true wins even over exit code 1. Otherwise a usable report names each
    // failed check, firmware before memlock whatever the order in the JSON. A report with a member
    // of the wrong type, such as memlock_ok 0 beside ready false, is set aside and the exit code
    // decides: 5 fails, and "yes" with 0 passes.
    const Case cases[] = {
        {R"({"ready": true, "kernel_ok": false})", 1, true, ""},
        {R"({"ready": true, "memlock_ok": 0})", 0, true, ""},
        {R"({"ready": false, "all_fw_ok": false, "kernel_ok": true, "memlock_ok": false})", 0, false,
         "NPU firmware is incompatible. Memlock limits are too low."},
        {R"({"ready": false})", 0, false, "NPU validation failed."},
        {R"({"ready": false, "corvane_device_found": true, "all_fw_ok": true, "kernel_ok": true,
             "memlock_ok": true, "npu_driver_ok": true})",
         0, false, "NPU validation failed."},
        {R"({"corvane_device_found": false, "npu_driver_ok": false})", 0, false,
         "No Corvane NPU device found. NPU driver version is too old."},
        {R"({"ready": "yes"})", 0, true, ""},
        {R"({"ready": false, "memlock_ok": 0})", 5, false, "rvb validate failed with exit code 5"},
        {"all good\n", 0, true, ""},
        {"", 3, false, "rvb validate failed with exit code 3"},
        {"[1, 2]", 1, false, "rvb validate failed with exit code 1"},
        {"", -1, false, "rvb validate failed with exit code -1"},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so a ready result must clear the message and not merely leave it
        // alone.
        std::string error = "left over";
        EXPECT_EQ(read_rvb_validation(c.output, c.exit_code, error), c.ready) << c.output;
        EXPECT_EQ(error, c.error) << c.output;
    }
}

TEST_F(RvbToolTest, ValidationRunsTheToolWithItsErrorStreamAndRefusesWhatCannotRun) {
    std::string error;
    EXPECT_FALSE(rvb_validate("", error));
    EXPECT_EQ(error, "RVB executable not found");
    // A path passed in is used in place of the lookup, and goes through the same character rule.
    EXPECT_FALSE(rvb_validate("/tmp/50%/rvb", error));
    EXPECT_EQ(error, "RVB path contains invalid characters");

    ScopedTempDir dir;
    const fs::path noisy = dir.path() / "rvb";
    // The report goes to the error stream alone, with exit code 0. If that stream were dropped, no
    // report would remain and exit code 0 would count as ready.
    write_program(noisy, "#!/bin/sh\necho '{\"ready\": false, \"kernel_ok\": false}' >&2\nexit 0\n");
    EXPECT_FALSE(rvb_validate(noisy.string(), error));
    EXPECT_EQ(error, "Kernel version is incompatible.");
}

}  // namespace
}  // namespace nimbo::backends::rvb
