/*
 * Runs parse_rvb_args over two tables, one of argument strings it accepts with the flag and value
 * list it must return, and one of strings it must refuse with the exact message. Each row also
 * gives the context size, which limits --prefill-chunk-len.
 */
#include "server/backends/rvb/rvb_args.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nimbo::backends::rvb {
namespace {

using Args = std::vector<std::string>;

TEST(RvbArgs, AllowedFlagsInTheirCanonicalForm) {
    // Values come back normalised: 064 becomes 64, -0 becomes 0 and true becomes 1. A context size
    // of 0 sets no limit, so a chunk length of 8192 passes here with 0 and is refused below with
    // 4096; a length equal to the context size passes.
    const std::tuple<std::string, int32_t, Args> cases[] = {
        {"", 4096, {}},
        {"   ", 4096, {}},
        {"--pmode turbo --q-len 064", 4096, {"--pmode", "turbo", "--q-len", "64"}},
        {"--preemption true", 0, {"--preemption", "1"}},
        {"--preemption 0  --socket 1024", 0, {"--preemption", "0", "--socket", "1024"}},
        {"--prefill-chunk-len -1", 4096, {"--prefill-chunk-len", "-1"}},
        {"--prefill-chunk-len 8192", 0, {"--prefill-chunk-len", "8192"}},
        {"--prefill-chunk-len 4096", 4096, {"--prefill-chunk-len", "4096"}},
        {"--img-pre-resize 0 --q-len 1", 0, {"--img-pre-resize", "0", "--q-len", "1"}},
        {"--img-pre-resize -0", 0, {"--img-pre-resize", "0"}},
    };
    for (const auto& [text, ctx, expected] : cases) EXPECT_EQ(parse_rvb_args(text, ctx), expected) << text;
}

TEST(RvbArgs, EachViolationNamesItsRule) {
    // Some rows fix the order of the checks. The text ending in 'm has thirteen arguments and a
    // quote, and the quote is what gets reported. In "--pmode --socket" the second flag is taken
    // as the value of the first, so the message is about the allowed modes and not a missing
    // value.
    const std::tuple<std::string, int32_t, std::string> cases[] = {
        {"--preemption False", 0, "--preemption must be one of: 0, 1, false, true"},
        {"--pmode=turbo", 0, "rvb_args requires '--flag value' syntax instead of '--flag=value': --pmode=turbo"},
        {"-p turbo", 0, "rvb_args expects canonical long flags beginning with '--': -p"},
        {"-- turbo", 0, "rvb_args flag is not allowed: --"},
        {"--pmode turbo --pmode eco", 0, "rvb_args contains a duplicate flag: --pmode"},
        {"--pmode turbo --socket", 0, "rvb_args flag requires a value: --socket"},
        {"--pmode --socket", 0, "--pmode must be one of: default, powersaver, balanced, performance, turbo"},
        {"--prefill-chunk-len 0", 4096, "--prefill-chunk-len must be -1 or a positive integer"},
        {"--prefill-chunk-len 8192", 4096, "--prefill-chunk-len cannot exceed ctx_size"},
        {"--img-pre-resize -1", 0, "--img-pre-resize must be between 0 and 4"},
        {"--img-pre-resize 5", 0, "--img-pre-resize must be between 0 and 4"},
        {"--q-len 1025", 0, "--q-len must be between 1 and 1024"},
        {"--socket 0", 0, "--socket must be between 1 and 1024"},
        {"--socket 9223372036854775808", 0, "--socket requires an integer value"},
        {"--socket 0x10", 0, "--socket requires an integer value"},
        {"--socket +5", 0, "--socket requires an integer value"},
        {"--socket -", 0, "--socket requires an integer value"},
        {"--q-len 1.5", 0, "--q-len requires an integer value"},
        {"--pmode\tturbo", 0, "rvb_args accepts only unquoted, space-separated flag/value pairs"},
        {"--pmode \"turbo\"", 0, "rvb_args accepts only unquoted, space-separated flag/value pairs"},
        {"--model x", 0, "rvb_args flag is not allowed: --model"},
        {"--port 8001", 0, "rvb_args flag is not allowed: --port"},
        {"a b c d e f g h i j k l m", 0, "rvb_args contains too many arguments"},
        {"a b c d e f g h i j k l 'm", 0, "rvb_args accepts only unquoted, space-separated flag/value pairs"},
        {std::string(4097, ' '), 0, "rvb_args exceeds the maximum supported length"},
    };
    for (const auto& [text, ctx, message] : cases) {
        try {
            parse_rvb_args(text, ctx);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << text << " passed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message) << text;
        }
    }
    // The longest text accepted: 4096 characters pass, while the 4097 spaces in the table are
    // refused for their length alone.
    EXPECT_TRUE(parse_rvb_args(std::string(4096, ' '), 0).empty());
}

}  // namespace
}  // namespace nimbo::backends::rvb
