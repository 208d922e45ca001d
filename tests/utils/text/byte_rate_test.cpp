/*
 * Runs parse_byte_rate over one table of texts and expected byte counts. Suffixes scale by powers
 * of 1024, blank text gives 0, and -1 marks refused text, so a refusal stays distinct from a rate
 * of zero.
 */
#include "server/utils/text/byte_rate.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

TEST(ByteRate, Parse) {
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"512", 512},
        {"100K", 102400},
        {"10M", 10485760},
        {"1.5K", 1536},
        {"1.5kb", 1536},
        {"1.5M", 1572864},
        {"100B", 100},
        {"0", 0},
        {"", 0},
        {" \t\r\n", 0},
        {"  2G  ", 2147483648LL},
        {"1.00005K", 1024},  // fraction digits beyond four are dropped for K
        {"1.5P", 1688849860263936LL},
        {"1.9999999999999999P", 2251799813685247LL},
        {"8191P", 9222246136947933184LL},
        {"8192P", -1},
        {"9223372036854775808", -1},
        {"1.5", -1},
        {"10 K", -1},
        {"10KiB", -1},
        {"12.", -1},
        {".5K", -1},
        {"-5", -1},
        {"5X", -1},
        {"5bb", -1},
    };
    // Results round down and must fit int64_t: 1.9999999999999999P gives 2^51 - 1, and 8192P would
    // be 2^63, one past the largest value.
    for (const auto& c : cases) EXPECT_EQ(parse_byte_rate(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nimbo::utils
