#include "server/backends/rvb/rvb_pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "server/system_info/recipe_availability.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends::rvb {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(RvbPullArgs, ForceUnlessKeptAndTheRegistrysFlags) {
    // The second argument says whether to keep what the tool has, so false adds --force. The
    // huggingface registry needs no flag of its own.
    EXPECT_EQ(rvb_pull_args("llama3.2:1b", false, "huggingface"),
              (std::vector<std::string>{"pull", "llama3.2:1b", "--force"}));
    EXPECT_EQ(rvb_pull_args("llama3.2:1b", true, "modelscope"),
              (std::vector<std::string>{"pull", "llama3.2:1b", "--modelscope", "1"}));
    // The registry name is matched without regard to case.
    EXPECT_EQ(rvb_pull_args("m", true, "HuggingFace"), (std::vector<std::string>{"pull", "m"}));
    try {
        rvb_pull_args("m", true, "s3");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rvb cannot pull from 's3': no such registry");
    }
    // The tool would read a name with leading dashes as an option, so it is refused. The exception
    // type differs from the one for an unknown registry.
    EXPECT_THROW(rvb_pull_args("--help", true, "huggingface"), std::invalid_argument);
}

TEST(RvbPullLines, EachFormReportsWhatItSays) {
    // One state object serves the whole test, and the order of the reads matters: byte lines name
    // no file, so they take name, index and count from the last file start.
    RvbPullProgress state({});
    auto read = [&](const std::string& line) { return state.read_line(line); };

    // This line sets the file count to 4 but produces no report.
    EXPECT_FALSE(read("[RVB]  Missing files (4)"));
    EXPECT_EQ(state.total_files(), 4);
    auto start = read("[RVB]  Downloading 1/4: a.bin");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->percent, 0);
    // The percentage counts the files before this one: 2 of 7 is 28.57, cut to 28. By the same
    // rule 1/4 gave 0. The line's own total, 7, replaces the earlier 4.
    start = read("[RVB]  Downloading 3/7: model.bin");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->file, "model.bin");
    EXPECT_EQ(start->file_index, 3);
    EXPECT_EQ(start->total_files, 7);
    EXPECT_EQ(start->percent, 28);
    EXPECT_EQ(start->bytes_downloaded, 0u);

    // Units are powers of 1024 and fractions are cut: 12.3 × 1048576 = 12897484.8 becomes
    // 12897484, and 1.2 × 1073741824 = 1288490188.8 becomes 1288490188. The percentage is now the
    // one the line states, 45.6 cut to 45.
    const auto bytes = read("[RVB]  Downloading: 45.6% (12.3 MB / 1.2 GB)");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->percent, 45);
    EXPECT_EQ(bytes->bytes_downloaded, 12897484u);
    EXPECT_EQ(bytes->bytes_total, 1288490188u);
    EXPECT_EQ(bytes->file, "model.bin");
    EXPECT_EQ(bytes->file_index, 3);
    EXPECT_EQ(bytes->total_files, 7);
    EXPECT_FALSE(bytes->complete);

    // A bracket without two sizes still gives a report, with both byte counts at 0. A size pair
    // with an unreadable number, as in the first line of the loop below, drops the line.
    const auto plain = read("[RVB]  Downloading: 12% (no sizes)");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->percent, 12);
    EXPECT_EQ(plain->bytes_downloaded, 0u);
    EXPECT_EQ(plain->bytes_total, 0u);
    const auto overall = read("[RVB]  Overall progress: 99.9%");
    ASSERT_TRUE(overall);
    // Cut, not rounded, so 99.9 does not show as 100 before the end.
    EXPECT_EQ(overall->percent, 99);

    // Unreadable values and missing delimiters drop the line.
    for (const char* line : {"[RVB]  Downloading: 10% (MB / 2 MB)", "[RVB]  Downloading: x% (1 MB / 2 MB)",
                             "[RVB]  Downloading 1/: a", "[RVB]  Downloading a/b: c", "[RVB]  Overall progress: 1e999%",
                             "[RVB]  Missing files (9", "hello", "[RVB] Downloading 1/2: one space"})
        EXPECT_FALSE(read(line)) << line;
    // Still 7 from the 3/7 line: the unclosed "Missing files (9" and the rejected 1/2 line must
    // leave the state as it was.
    EXPECT_EQ(state.total_files(), 7);
}

TEST(RvbPullLines, SizesByUnit) {
    // An amount in plain bytes reads as 0, which differs from the nullopt given for a missing or
    // negative number.
    EXPECT_EQ(parse_rvb_size("512 B"), 0u);
    EXPECT_EQ(parse_rvb_size("2 KB"), 2048u);
    EXPECT_EQ(parse_rvb_size(" 1.5 GB"), 1610612736u);
    EXPECT_EQ(parse_rvb_size("MB"), std::nullopt);
    EXPECT_EQ(parse_rvb_size("-1 MB"), std::nullopt);
}

// A host with the NPU and the stand-in tool as the installed backend.
class RvbPullTest : public ::testing::Test {
protected:
    RvbPullTest() {
        utils::set_cache_dir_override(cache_.path().string());
        tool_.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", false}}}));
    }
    ~RvbPullTest() override { utils::set_cache_dir_override(""); }

    ScopedTempDir cache_;
    testing::RvbTool tool_;
    // Reads the program path from tool_, so it must be declared after it. Members are destroyed in
    // reverse, so this guard ends before the tool does.
    ScopedEnv bin_{"NIMBARI_RVB_NPU_BIN", tool_.program().string()};
    testing::ScopedConfig config_{testing::ScopedConfig::defaults_with()};
    testing::ScopedSystemInfo system_{testing::npu_host, build_recipes_info};
};

TEST_F(RvbPullTest, APullReportsTheToolsProgressAndEndsComplete) {
    std::vector<DownloadProgress> reports;
    rvb_download(
        "llama3.2:1b", true,
        [&](const DownloadProgress& p) {
            reports.push_back(p);
            return true;
        },
        "huggingface");
    EXPECT_EQ(tool_.calls_of("pull").back(), json::array({"pull", "llama3.2:1b"}));
    EXPECT_EQ(tool_.models()[0]["installed"], true);
    // Two file starts, two byte lines and one overall line each, then the final record.
    ASSERT_EQ(reports.size(), 9u);
    // Each file accounts for four reports, so 0 to 3 belong to config.json, 4 to 7 to model.q4nx,
    // and 8 is the final record.
    EXPECT_EQ(reports[0].file, "config.json");
    EXPECT_EQ(reports[0].total_files, 2);
    EXPECT_EQ(reports[2].bytes_total, 1048576u);
    EXPECT_EQ(reports[5].file, "model.q4nx");
    EXPECT_EQ(reports[5].percent, 50);
    EXPECT_TRUE(reports.back().complete);
    EXPECT_EQ(reports.back().percent, 100);
    // The final record belongs to no single file: its name is empty and its index equals the file
    // count.
    EXPECT_EQ(reports.back().file, "");
    EXPECT_EQ(reports.back().file_index, 2);
}

TEST_F(RvbPullTest, ACallbacksNoEndsTheToolWithoutAFinalReport) {
    tool_.set_control({{"pull_hang", true}});
    int calls = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        // ++calls < 1 is already false on the first call, so the first report refuses to go on. A
        // report after that, the final one included, would raise calls above 1.
        rvb_download(
            "llama3.2:1b", false, [&](const DownloadProgress&) { return ++calls < 1; }, "huggingface");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Download cancelled");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(tool_.models()[0]["installed"], false);
}

// A tool that prints nothing is still stopped by the caller's cancel.
TEST_F(RvbPullTest, TheStopCheckEndsASilentTool) {
    tool_.set_control({{"pull_silent", true}});
    std::atomic<bool> cancelled{false};
    // The callback is empty and the tool prints nothing, which leaves this flag, set from another
    // thread after 300 ms, as the way out.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(rvb_download("llama3.2:1b", true, {}, "huggingface", [&] { return cancelled.load(); }),
                 std::runtime_error);
    // EXPECT_THROW lets the test continue after a failure, so the join is reached. Destroying a
    // thread that is still joinable would terminate the process.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(RvbPullTest, FailuresNameTheExitCodeAndANotReadyBackend) {
    tool_.set_control({{"pull_exit", 3}});
    try {
        rvb_download("llama3.2:1b", true, {}, "modelscope");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RVB pull failed with exit code: 3");
    }
    EXPECT_EQ(tool_.calls_of("pull").back(), json::array({"pull", "llama3.2:1b", "--modelscope", "1"}));

    const size_t before = tool_.calls().size();
    // Takes the place of the fixture's host for the rest of the test; an unchanged FixedSystemInfo
    // has no NPU.
    testing::ScopedSystemInfo elsewhere([] { return std::make_unique<testing::FixedSystemInfo>(); },
                                        build_recipes_info);
    try {
        rvb_download("llama3.2:1b", true, {}, "huggingface");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RVB is not ready: this machine has no Corvane NPU (No Fennic NPU hardware detected)");
    }
    // The count covers calls of every kind, so the refusal must come before the tool is started
    // for anything at all.
    EXPECT_EQ(tool_.calls().size(), before);
}

}  // namespace
}  // namespace nimbo::backends::rvb
