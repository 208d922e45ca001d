/*
 * Pins how telemetry text is cleaned and cut before it is stored as an attribute. Reasoning
 * markers are first brought to one spelling, or their blocks removed, and plain or JSON values are
 * then shortened to a byte limit. Each test walks a table of inputs with exact expected outputs,
 * so a changed marker text or wrapper shows up as a failing row. The two truncation tests also
 * check the result's size against the limit, apart from the expected text.
 */
#include "server/telemetry/text_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbo::telemetry {
namespace {

struct TextCase {
    std::string in;
    std::string out;
};

// A turn marker inside an open block gets "</think>" and a line break put before it and stays in
// the text itself. Doubled opening or closing markers with only blanks between them collapse into
// one. Text without markers keeps its outer blanks.
TEST(NormalizeThinkTags, BringsEveryMarkerToOneFormAndClosesBlocksAtTurnMarkers) {
    const TextCase cases[] = {
        {"<thought>a</thought>b", "<think>a</think>b"},
        {"<|think|>a<turn|>b", "<think>a</think>\n<turn|>b"},
        {"<|think|>a<|turn>b", "<think>a</think>\n<|turn>b"},
        {"<think> \n<think>a</think>\t</think>b", "<think>a</think>b"},
        {"<think><think> <think>a</|think|></think|>b", "<think>a</think>b"},
        // Closed before the turn marker: nothing to insert.
        {"<think>a</think>b<turn|>c", "<think>a</think>b<turn|>c"},
        // Each open block that a turn ends gets its own closing.
        {"<think>a<turn|>b<think>c<turn|>", "<think>a</think>\n<turn|>b<think>c</think>\n<turn|>"},
        {"  plain text  ", "  plain text  "},
    };
    for (const TextCase& c : cases) EXPECT_EQ(normalize_think_tags(c.in), c.out) << c.in;
}

// An unclosed block runs to the end of the text, unless a turn marker ends it first. Only the ends
// of the result are trimmed, so removing a block between "x" and "y" joins them to "xy".
TEST(RemoveThinking, DropsEveryKindOfReasoningBlockAndTrims) {
    const TextCase cases[] = {
        {"x<think>a</think>y", "xy"},
        {" x<think>no closing marker", "x"},
        {"<|think|>a<turn|>b", "<turn|>b"},
        {"<|think|>a</|think|>b", "b"},
        {"<thought>a</thought> b <think>c</think>", "b"},
        {"<think>a</think>x<think>b</think>y", "xy"},
        {" \t\r\n", ""},
        {"answer", "answer"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(remove_thinking(c.in), c.out) << c.in;
}

// The marker "... [TRUNCATED]" takes 15 bytes, so a limit of 20 leaves 5 for the value: "abcde". A
// limit of 10 has no room for it and gives a bare cut. Limits count bytes, not characters.
TEST(TruncateAttribute, CutsOnCharacterBoundariesWithinTheLimit) {
    const std::string ascii = "abcdefghijklmnopqrstuvwxyz";
    const std::string e = "\xc3\xa9";  // a two-byte character
    struct Case {
        std::string value;
        size_t limit;
        std::string out;
    } const cases[] = {
        {ascii, 20, "abcde... [TRUNCATED]"},
        {ascii, 10, "abcdefghij"},
        {ascii, 26, ascii},
        {ascii, 40, ascii},
        {e + e + e, 3, e},
        {e + e + e, 1, ""},
        {e + e + e, 0, ""},
        // Three bytes of room before the marker: the second character would be split.
        {e + e + e + e + e + e + e + e + e + e, 18, e + "... [TRUNCATED]"},
    };
    for (const Case& c : cases) {
        const std::string cut = truncate_attribute(c.value, c.limit);
        EXPECT_EQ(cut, c.out) << c.value << " / " << c.limit;
        EXPECT_LE(cut.size(), c.limit);
    }
    // A four-byte character is kept whole or not at all.
    const std::string emoji = "ab\xf0\x9f\x98\x80";
    // The character fills bytes 2 to 5, so a limit of 5 would split it and the length falls back
    // to the 2 bytes of "ab".
    EXPECT_EQ(utf8_safe_length(emoji, 5), 2u);
    EXPECT_EQ(utf8_safe_length(emoji, 6), 6u);
    EXPECT_EQ(utf8_safe_length(emoji, 3), 2u);
}

// JSON that is too long becomes the richest form that fits: a wrapper with the cut text, the
// 19-byte flag object alone, "{}", or nothing. Text that is not JSON is cut as a plain attribute.
TEST(TruncateJsonAttribute, KeepsValidJsonValid) {
    const std::string object16 = R"({"a":"bcdefghi"})";
    // The rows with limits 10 and 16 rely on this size: 16 is an exact fit and must come back
    // unchanged.
    ASSERT_EQ(object16.size(), 16u);
    const std::string quoted = R"({"abc":"d","e":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
    ASSERT_EQ(quoted.size(), 50u);
    const std::string not_json = std::string(50, 'n');
    // A valid array of one 60-digit number, 62 bytes. At limit 60 the wrapper costs 30 bytes and
    // the marker 15, which leaves 15 for the value: the bracket and 14 digits.
    const std::string long_json = "[" + std::string(60, '1') + "]";
    struct Case {
        std::string value;
        size_t limit;
        std::string out;
    } const cases[] = {
        {object16, 10, "{}"},
        {object16, 16, object16},
        // The first 10 bytes hold four double quotes: escaped, the candidate is 44 bytes.
        {quoted, 40, R"({"_truncated":true})"},
        {long_json, 60, R"({"_truncated":true,"value":"[11111111111111... [TRUNCATED]"})"},
        {not_json, 40, std::string(25, 'n') + "... [TRUNCATED]"},
        {long_json, 18, "{}"},
        {long_json, 19, R"({"_truncated":true})"},
        {long_json, 1, ""},
        {long_json, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string cut = truncate_json_attribute(c.value, c.limit);
        EXPECT_EQ(cut, c.out) << c.value << " / " << c.limit;
        EXPECT_LE(cut.size(), c.limit);
    }
}

}  // namespace
}  // namespace nimbo::telemetry
