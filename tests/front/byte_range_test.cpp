// The one byte range a Range header's value names, and the bytes it gives.

#include "server/front/byte_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nimbo {
namespace {

// Expected for a first position too large for int64_t: it is cut to this value, not ignored.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ByteRange, OneRangeOfTheUnitBytesInAnyCaseIsRead) {
    // A last of -1 stands for a range open to the end, and a first of -1 for one counted back from
    // the end, with last as the number of bytes. So "bytes=-0" is still read as a range, though it
    // gives no bytes later. Empty list items around a single range are skipped, but a second range
    // makes the whole value ignored.
    const struct {
        const char* value;
        std::optional<ByteRange> range;
    } cases[] = {
        {"bytes=0-5", ByteRange{0, 5}},
        {"BYTES=0-5", ByteRange{0, 5}},
        {"Bytes=5-", ByteRange{5, -1}},
        {"bytes=-5", ByteRange{-1, 5}},
        {"bytes=-0", ByteRange{-1, 0}},
        {"bytes= 0-5", ByteRange{0, 5}},
        {"bytes=0-5,", ByteRange{0, 5}},
        {" bytes=,\t0-5 , ,", ByteRange{0, 5}},
        {"bytes=99999999999999999999-", ByteRange{kMax, -1}},
        {"bytes=3-3", ByteRange{3, 3}},
        // Ignored: another unit, several ranges, a range that is none or cannot be read.
        {"items=0-5", std::nullopt},
        {"bytes 0-5", std::nullopt},
        {"bytes=0-1,4-5", std::nullopt},
        {"bytes=5-1", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=5", std::nullopt},
        {"bytes=0-5x", std::nullopt},
        {"bytes=+1-5", std::nullopt},
        {"bytes=0 - 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ByteRange> range = parse_byte_range(c.value);
        // Ends the test on a mismatch, because the lines below dereference c.range whenever range
        // has a value.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.value;
        if (!range) continue;
        EXPECT_EQ(range->first, c.range->first) << c.value;
        EXPECT_EQ(range->last, c.range->last) << c.value;
    }
}

TEST(ByteRange, TheBytesOfARangeAreCutToTheAnswerOrNone) {
    using Bytes = std::optional<std::pair<uint64_t, uint64_t>>;
    // Both ends of the result are inclusive, so 10 bytes end at 9. The last 3 of 10 start at 10 -
    // 3 = 7, and asking for the last 99 starts at 0 and does not go below it. A start at or past
    // the size gives nothing, and an empty answer has no bytes for any of these ranges, not even
    // 0-0.
    const struct {
        ByteRange range;
        uint64_t size;
        Bytes bytes;
    } cases[] = {
        {{0, 5}, 10, std::pair<uint64_t, uint64_t>{0, 5}},
        {{2, 99}, 10, std::pair<uint64_t, uint64_t>{2, 9}},
        {{4, -1}, 10, std::pair<uint64_t, uint64_t>{4, 9}},
        {{-1, 3}, 10, std::pair<uint64_t, uint64_t>{7, 9}},
        {{-1, 99}, 10, std::pair<uint64_t, uint64_t>{0, 9}},
        {{10, -1}, 10, std::nullopt},
        {{kMax, -1}, 10, std::nullopt},
        {{-1, 0}, 10, std::nullopt},
        {{-1, 5}, 0, std::nullopt},
        {{0, 0}, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(range_bytes(c.range, c.size), c.bytes) << c.range.first << "-" << c.range.last << " of " << c.size;
}

}  // namespace
}  // namespace nimbo
