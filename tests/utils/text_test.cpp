/*
 * Checks the small text helpers with fixed inputs: ASCII lower-casing, trimming, case-folded
 * comparison, and the edit distance with the nearest-word search. Letter case is folded for A-Z
 * alone, so the bytes of UTF-8 letters must come through as they are.
 */
#include "server/utils/text.h"

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

TEST(TextHelpers, LowerAndTrim) {
    EXPECT_EQ(to_lower("AbC-1"), "abc-1");
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    // Bytes outside A-Z pass unchanged; the blanks are the caller's.
    EXPECT_EQ(to_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
    // The second argument replaces the set of characters to strip; they go from both ends, while
    // the one between a and b stays.
    EXPECT_EQ(trim("--a-b-", "-"), "a-b");
}

TEST(TextHelpers, EqualsLowerFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view text;
        std::string_view lower;
        bool equal;
    };
    // A fold by `| 0x20` would match the pairs marked so; UTF-8 letters are bytes, not letters.
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"CONTENT-LENGTH", "content-length", true},
        {"content-length", "content-length", true},
        {"Content-Lengths", "content-length", false},
        {"Content-Lengt", "content-length", false},
        {"", "", true},
        {"[", "{", false},                // | 0x20
        {"@", "`", false},                // | 0x20
        {"\x5d", "}", false},             // ']' | 0x20
        {"\xc3\x89", "\xc3\xa9", false},  // É and é
        {"\xc3\xa9", "\xc3\xa9", true},
        {"Z", "z", true},
        {"A", "a", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equals_lower(c.text, c.lower), c.equal) << c.text << " against " << c.lower;
    }
    // The counter is an int because an 8-bit one could never reach 256. All byte values are tried,
    // and only A-Z may move, by 32: 'A' is 65 and becomes 97.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool letter = c >= 'A' && c <= 'Z';
        EXPECT_EQ(lower_ascii(c), letter ? static_cast<char>(byte + 32) : c) << byte;
    }
}

TEST(TextHelpers, NearestWordIsAMisspellingNotAnotherWord) {
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    // Three edits: k to s, e to i, and a g added at the end.
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("same", "same"), 0u);
    const std::vector<std::string> keys = {"port", "host", "max_loaded_models", "log_level"};
    EXPECT_EQ(nearest_word("max_loaded_model", keys), "max_loaded_models");
    EXPECT_EQ(nearest_word("prot", keys), "port");
    EXPECT_EQ(nearest_word("loglevel", keys), "log_level");
    // An empty result means that no key is near enough, and an empty key list gives the same, so
    // the caller needs no separate check for it.
    EXPECT_EQ(nearest_word("colour", keys), "");
    EXPECT_EQ(nearest_word("anything", {}), "");
}

}  // namespace
}  // namespace nimbo::utils
