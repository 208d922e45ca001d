/*
 * Runs small scripts from a temporary directory through run_tool and checks the exit code and
 * output it returns, including for a tool that never ends and one that is absent.
 */
#include "server/system_info/tool_run.h"

#include <gtest/gtest.h>

#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using testing::ScopedTempDir;
using testing::write_script;

TEST(ToolRun, ArgumentsReachTheToolAsTheyAreWithoutAShell) {
    ScopedTempDir bin;
    write_script(bin / "echo-args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    const std::string marker = (bin / "ran").string();
    const ToolRun run =
        run_tool((bin / "echo-args").string(), {"a b", "; touch " + marker, "$(touch " + marker + ")"}, 5);
    // Had a shell read the arguments, the touch commands would have created the marker; instead
    // they come back as plain text.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "a b\n; touch " + marker + "\n$(touch " + marker + ")\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ToolRun, AToolThatFloodsItsOutputIsStoppedAndItsOutputBounded) {
    ScopedTempDir bin;
    write_script(bin / "flood", "while :; do echo 0123456789; done\n");
    const ToolRun run = run_tool((bin / "flood").string(), {}, 30, 4096);
    // The script never exits by itself, so the stop is reported as -1, with the output so far
    // kept.
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_LE(run.output.size(), 4096u);
    EXPECT_FALSE(run.output.empty());
}

TEST(ToolRun, MissingProgramThrows) {
    ScopedTempDir bin;
    EXPECT_THROW(run_tool((bin / "absent").string(), {}, 5), std::runtime_error);
}

}  // namespace
}  // namespace nimbo
