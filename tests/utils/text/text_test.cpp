#include "server/utils/text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nimbo::utils {
namespace {

TEST(TextHelpers, LowerAndTrim) {
    EXPECT_EQ(to_lower("AbC-1"), "abc-1");
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    // Bytes outside A-Z pass unchanged; the blanks are the caller's.
    EXPECT_EQ(to_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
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
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool letter = c >= 'A' && c <= 'Z';
        EXPECT_EQ(lower_ascii(c), letter ? static_cast<char>(byte + 32) : c) << byte;
    }
}

// Values of every kind against the library's printer: ties (an odd number
// of eighths) and their neighbours, hundredths that binary cannot hold, the
// ends of the 64-bit shortcut, subnormals, zeros, infinities and NaN, and
// random doubles over the whole exponent range.
TEST(TextHelpers, TwoDecimalsReadAsTheLibrarysFixedPrinterWritesThem) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.005,
                                  0.015,
                                  0.125,
                                  -0.125,
                                  0.375,
                                  2.675,
                                  1e20,
                                  -1e20,
                                  9007199254740993.0,
                                  144115188075855872.0,  // 2^57
                                  144115188075855840.0,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    for (int i = -20000; i <= 20000; ++i) {
        const double eighths = i / 8.0;
        values.insert(values.end(), {eighths, std::nextafter(eighths, 1e300), std::nextafter(eighths, -1e300),
                                     i / 100.0, i * 1e13 / 7});
    }
    std::mt19937_64 random(75);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(std::bit_cast<double>(random()));
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 140) - 120));
    }
    for (const double value : values) {
        char text[512];
        const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
        ASSERT_EQ(error, std::errc());
        std::string written = "x";
        append_fixed_2(written, value);
        ASSERT_EQ(written, "x" + std::string(text, end)) << std::hexfloat << value;
    }
}

TEST(TextHelpers, NearestWordIsAMisspellingNotAnotherWord) {
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("same", "same"), 0u);
    const std::vector<std::string> keys = {"port", "host", "max_loaded_models", "log_level"};
    EXPECT_EQ(nearest_word("max_loaded_model", keys), "max_loaded_models");
    EXPECT_EQ(nearest_word("prot", keys), "port");
    EXPECT_EQ(nearest_word("loglevel", keys), "log_level");
    EXPECT_EQ(nearest_word("colour", keys), "");
    EXPECT_EQ(nearest_word("anything", {}), "");
    // A text far longer than every key is no misspelling of one.
    EXPECT_EQ(nearest_word(std::string(1 << 20, 'p') + "ort", keys), "");
}

// The bounded count is the whole count wherever that is within the bound, and
// the bound plus one everywhere else: on random texts of a few letters (so
// that near texts are common), of lengths near and far apart.
TEST(TextHelpers, BoundedEditDistanceIsTheDistanceUpToItsBound) {
    EXPECT_EQ(edit_distance_within("kitten", "sitting", 3), 3u);
    EXPECT_EQ(edit_distance_within("kitten", "sitting", 2), 3u);
    EXPECT_EQ(edit_distance_within("", "", 0), 0u);
    EXPECT_EQ(edit_distance_within("", "ab", 1), 2u);
    EXPECT_EQ(edit_distance_within(std::string(1 << 24, 'a'), "a", 1000), 1001u);
    std::mt19937_64 random(31);
    const auto text = [&random](std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('a' + random() % 3);
        return out;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = text(random() % 24);
        // Half the time a few bytes changed, else a text of its own.
        std::string b = text(random() % 24);
        if (round % 2 == 0) {
            b = a;
            for (std::size_t edits = random() % 6; edits > 0; --edits) {
                const std::size_t at = b.empty() ? 0 : random() % b.size();
                if (random() % 3 == 0 || b.empty())
                    b.insert(at, 1, 'c');
                else if (random() % 2 == 0)
                    b.erase(at, 1);
                else
                    b[at] = 'b';
            }
        }
        const std::size_t bound = random() % 10;
        ASSERT_EQ(edit_distance_within(a, b, bound), std::min(edit_distance(a, b), bound + 1))
            << a << " / " << b << " within " << bound;
    }
}

}  // namespace
}  // namespace nimbo::utils
