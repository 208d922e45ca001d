/*
 * Checks the splitter that turns a stream arriving in arbitrary pieces into lines, and the reader
 * that takes the value out of a data line. feed passes each finished line to a callback and keeps
 * the rest as pending, flush settles a line that ended in a lone CR, and take_pending empties what
 * is left.
 */
#include "server/utils/http/sse_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo::utils {
namespace {

TEST(SseLines, HandsOverTheLinesOfEveryPieceAndKeepsTheUnfinishedOne) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::string pending;
    } cases[] = {
        {"every terminator", {"a\nb\r\nc\rd"}, {"a", "b", "c"}, "d"},
        {"empty lines", {"\n\n"}, {"", ""}, ""},
        {"a final CR waits for its LF", {"x\r"}, {}, "x\r"},
        {"which comes with the next piece", {"x\r", "\ny"}, {"x"}, "y"},
        {"or does not", {"x\r", "y\n"}, {"x", "y"}, ""},
        {"a line across pieces", {"da", "ta: 1", "\n\n"}, {"data: 1", ""}, ""},
        {"a CR before the first LF", {"a\rb\nc"}, {"a", "b"}, "c"},
        {"an empty piece", {"a", "", "\n"}, {"a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseLines splitter;
        std::vector<std::string> lines;
        // For "x\r" then "\ny", the first feed reports nothing, as an LF may still follow. The
        // second begins with that LF, so "x" goes out once and "y" stays pending.
        for (const std::string& piece : c.pieces)
            splitter.feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(splitter.pending(), c.pending);
    }
}

TEST(SseLines, FlushTakesOnlyALineAFinalCrEnded) {
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    SseLines ended;
    // "a" goes out at once, while "b\r" is held back until flush decides that no LF is coming.
    ended.feed("a\nb\r", collect);
    ended.flush(collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ended.pending(), "");

    SseLines open;
    open.feed("partial", collect);
    // No terminator was seen, so flush reports nothing and the text stays pending.
    open.flush(collect);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(open.pending(), "partial");
    EXPECT_EQ(open.take_pending(), "partial");
    // Had take_pending left its text behind, this line would come out as "partialnext".
    open.feed("next\n", collect);
    EXPECT_EQ(lines.back(), "next");
}

// The value of a data line, with or without the one space after its colon.
TEST(SseDataValue, TheValueOfADataLineWithOrWithoutItsSpace) {
    // At most one space is dropped, so two spaces leave one in the value. An empty value and no
    // value differ: "data" is a data line with nothing in it, while "datum: {}" is no data line.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"data: {}", "{}"},
        {"data:{}", "{}"},
        {"data:  {}", " {}"},
        {"data:", ""},
        {"data", ""},
        {"data: ", ""},
        {"data:[DONE]", "[DONE]"},
        {"datum: {}", std::nullopt},
        {"Data: {}", std::nullopt},
        {": data", std::nullopt},
        {"event: data", std::nullopt},
        {"", std::nullopt},
        {" data: {}", std::nullopt},
    };
    for (const auto& [line, value] : cases) EXPECT_EQ(sse_data_value(line), value) << line;
}

}  // namespace
}  // namespace nimbo::utils
