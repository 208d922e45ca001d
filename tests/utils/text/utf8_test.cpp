// Well-formed UTF-8: the test and the repair of outside text.

#include "server/utils/text/utf8.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

// Each byte outside a well-formed sequence gets its own U+FFFD, not one per broken character: the
// cut "\xE2\x82" gives two and the surrogate three. Valid text on either side is kept.
TEST(ValidUtf8, BytesOutsideWellFormedSequencesAreReplaced) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"cut \xE2\x82", "cut " + replacement + replacement},
        {"\xC0\xAF", replacement + replacement},                                      // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement},                    // surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"lone \x80 continuation", "lone " + replacement + " continuation"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(utils::valid_utf8(input), expected) << input;
}

TEST(IsValidUtf8, OnlyWellFormedSequences) {
    // The row with a NUL passes its length, 12, because a string built from the bare literal would
    // end at the NUL and test only "nul ".
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {std::string("nul \0 inside", 12), true},
        {"cut \xE2\x82", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xff\xfe", false},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(utils::is_valid_utf8(input), expected) << input;
    // The second argument is a byte offset: the euro sign at offset 1 is three bytes long, and an
    // offset at the end of the text gives 0.
    EXPECT_EQ(utils::utf8_sequence_length("a\xE2\x82\xAC", 1), 3u);
    EXPECT_EQ(utils::utf8_sequence_length("a", 1), 0u);
}

// Cut anywhere, a text is repaired as it is whole: a character split between
// pieces stays whole, a broken one becomes U+FFFD where it is.
TEST(Utf8Pieces, EverySplitRepairsAsTheWholeText) {
    const std::string texts[] = {
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "a\xff b\xE2\x82 c\xC0\xAF d\xED\xA0\x80 e\xF0\x9F\x98",
        "\xF4\x90\x80\x80\xE2\x82\xAC\x80",
    };
    for (const std::string& text : texts) {
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            // Starting at cut lets the middle piece be empty, and the outer pieces are empty at
            // the ends of the range. A text of 8 bytes is thus tried with 45 pairs of cuts.
            for (size_t second = cut; second <= text.size(); ++second) {
                // A new object for every split, since it carries an unfinished sequence from one
                // feed to the next.
                utils::Utf8Pieces pieces;
                std::string joined;
                std::string out;
                joined += pieces.feed(std::string_view(text).substr(0, cut), out);
                joined += pieces.feed(std::string_view(text).substr(cut, second - cut), out);
                joined += pieces.feed(std::string_view(text).substr(second), out);
                // Only finish can settle a tail that is still incomplete: the second text ends in
                // three bytes of a four-byte character, which must come out as three U+FFFD, as
                // they do from valid_utf8.
                joined += pieces.finish();
                EXPECT_EQ(joined, utils::valid_utf8(text)) << text << " cut at " << cut << " and " << second;
            }
        }
    }
}

}  // namespace
}  // namespace nimbo
