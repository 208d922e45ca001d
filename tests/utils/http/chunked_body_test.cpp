#include "server/utils/http/chunked_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/random_json.h"

namespace nimbo::utils {
namespace {

struct Fed {
    std::string payload;
    std::string trailer;  // the bytes of trailer field lines
    size_t taken = 0;
    bool complete = false;
    bool broken = false;
};

// `bytes` fed `step` bytes at a time, what each feed took added up.
Fed feed_in_steps(ChunkedBody::Lines lines, const std::string& bytes, size_t step) {
    ChunkedBody body(lines);
    Fed fed;
    for (size_t i = 0; i < bytes.size(); i += step)
        fed.taken += body.feed(
            std::string_view(bytes).substr(i, step), [&](std::string_view run) { fed.payload.append(run); },
            [&](std::string_view field) { fed.trailer.append(field); });
    fed.complete = body.complete();
    fed.broken = body.broken();
    EXPECT_EQ(body.payload(), fed.payload.size());
    return fed;
}

TEST(ChunkedBody, FollowsChunksAcrossAnySplitAndStopsAtTheEnd) {
    const std::string body = "5;ext=1\r\nhello\r\nA \r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\nTrailer: t\r\n\r\n";
    for (const auto lines : {ChunkedBody::Lines::Strict, ChunkedBody::Lines::Lenient}) {
        for (size_t step : {size_t{1}, size_t{3}, body.size() + 4}) {
            const Fed fed = feed_in_steps(lines, body + "GET ", step);
            EXPECT_TRUE(fed.complete) << step;
            EXPECT_EQ(fed.payload, "hello0123456789abcdefghijk") << step;
            // The next request's bytes are not the body's.
            EXPECT_EQ(fed.taken, body.size()) << step;
        }
    }
    ChunkedBody partial;
    partial.feed("5\r\nhel");
    EXPECT_FALSE(partial.complete());
    EXPECT_FALSE(partial.broken());
    EXPECT_EQ(partial.payload(), 3u);
}

// What a server refuses and what a client takes, as libcurl takes a reply.
TEST(ChunkedBody, StrictLinesAreCrLfOnlyLenientOnesAlsoBareLf) {
    enum Result { Complete, Pending, Broken };
    const struct {
        const char* bytes;
        Result strict;
        Result lenient;
    } cases[] = {
        {"x\r\n", Broken, Broken},
        // The bytes around the digits and the letters are no hex digits.
        {"G\r\n", Broken, Broken},
        {"g\r\n", Broken, Broken},
        {"`\r\n", Broken, Broken},
        {"@\r\n", Broken, Broken},
        {":\r\n", Broken, Broken},
        {"/\r\n", Broken, Broken},
        {"5\r\nhelloXY", Broken, Broken},
        {"\r\n", Broken, Broken},
        {";a\r\n", Broken, Broken},
        {"5\n", Broken, Pending},
        {"5\nhello\n0\n\n", Broken, Complete},
        {"5x\r\nhello\r\n0\r\n\r\n", Broken, Complete},
        // After a size strictly only blanks and an extension: "2f 5" is no size of 0x2f.
        {"2f 5\r\n", Broken, Pending},
        {"2f \t;e=1\r\n", Pending, Pending},
        {"5;e\nhello\r\n0\r\n\r\n", Broken, Complete},
        {"5\r\nhello\r\n0\r\nA: b\n\r\n", Broken, Complete},
        // A one-letter trailer line is not the blank line that ends the body.
        {"0\r\nX\n", Broken, Pending},
        // Strict trailer lines are fields: a name, no blank before its colon, CR LF.
        {"0\r\nA: b\r\nC:d\r\n\r\n", Complete, Complete},
        {"0\r\nA : b\r\n\r\n", Broken, Complete},
        {"0\r\n b: c\r\n\r\n", Broken, Complete},
        {"0\r\n: b\r\n\r\n", Broken, Complete},
        {"0\r\nAb\r\n\r\n", Broken, Complete},
        {"0\r\nA: b\rc\r\n\r\n", Broken, Complete},
        {"0\r\n\rX\r\n", Broken, Pending},
        {"10000000000000000\r\n", Broken, Broken},
    };
    for (const auto& c : cases) {
        for (const auto lines : {ChunkedBody::Lines::Strict, ChunkedBody::Lines::Lenient}) {
            const bool strict = lines == ChunkedBody::Lines::Strict;
            const Fed fed = feed_in_steps(lines, c.bytes, 1);
            const Result got = fed.complete ? Complete : fed.broken ? Broken : Pending;
            EXPECT_EQ(got, strict ? c.strict : c.lenient) << c.bytes << (strict ? " strict" : " lenient");
        }
    }
    // A size or trailer line of more than 8 KiB, or a trailer of more than 64 KiB, breaks the body instead of
    // being kept.
    for (const std::string& bytes : {"5;" + std::string(9000, 'e'), "0\r\nA: " + std::string(9000, 'e'), "0\r\n" + [] {
                                         std::string fields;
                                         while (fields.size() <= 64 * 1024)
                                             fields += "A: " + std::string(4000, 'e') + "\r\n";
                                         return fields;
                                     }()}) {
        for (const auto lines : {ChunkedBody::Lines::Strict, ChunkedBody::Lines::Lenient}) {
            ChunkedBody body(lines);
            body.feed(bytes);
            EXPECT_TRUE(body.broken()) << bytes.substr(0, 20);
        }
    }
}

// A chunk's size is known from its size line on, before its data: a body can
// be refused at once for what it announces.
TEST(ChunkedBody, AnnouncesThePayloadWithTheChunkBeingRead) {
    const struct {
        const char* bytes;
        uint64_t announced;
    } cases[] = {
        {"", 0},
        {"5\r\nhel", 5},
        {"5\r\nhello\r\n", 5},
        {"5\r\nhello\r\n5000000\r\nab", 5 + 0x5000000},
        // The digits so far of a size line still coming, which only grow.
        {"5\r\nhello\r\n50000", 5 + 0x50000},
        {"FFFFFFFFFFFFFFFF\r\nab", UINT64_MAX},
        {"1\r\na\r\nFFFFFFFFFFFFFFFF\r\n", UINT64_MAX},
        {"5\r\nhello\r\n0\r\n\r\n", 5},
    };
    for (const auto& c : cases) {
        for (size_t step : {size_t{1}, size_t{1000}}) {
            ChunkedBody body;
            const std::string bytes = c.bytes;
            for (size_t i = 0; i < bytes.size(); i += step) body.feed(std::string_view(bytes).substr(i, step));
            EXPECT_EQ(body.announced(), c.announced) << c.bytes << " step " << step;
        }
    }
}

// The trailer's fields pass as such, and what is left of the body without
// them is a body without a trailer.
TEST(ChunkedBody, TellsTheTrailersFieldsApart) {
    const std::string chunks = "5\r\nhello\r\n0;e=1\r\n";
    const std::string fields = "X-Checksum: abc\r\nX-Other:1\r\n";
    for (const auto lines : {ChunkedBody::Lines::Strict, ChunkedBody::Lines::Lenient}) {
        for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
            const Fed fed = feed_in_steps(lines, chunks + fields + "\r\nGET ", step);
            EXPECT_TRUE(fed.complete) << step;
            EXPECT_EQ(fed.payload, "hello") << step;
            EXPECT_EQ(fed.trailer, fields) << step;
            EXPECT_EQ(fed.taken, chunks.size() + fields.size() + 2) << step;
            EXPECT_EQ(feed_in_steps(lines, chunks + "\r\n", step).trailer, "") << step;
        }
    }
}

// Random bodies, well framed or with a byte cut, doubled or changed, read
// alike whole, a byte at a time and in random pieces.
TEST(ChunkedBody, AnyBodyReadsAlikeInAnyPieces) {
    nimbo::testing::RandomJson random(75);
    const auto pick = [&](size_t n) { return random.pick(n); };
    const char* const ends[] = {"\r\n", "\r\n", "\n", "\r", ""};
    std::vector<std::string> bodies = {"10000000000000000\r\n",   "ffffffffffffffff\r\n1\r\n",
                                       "fffffffffffffff\r\nab",   "0000000000000000005\r\nhello\r\n0\r\n\r\n",
                                       "5\r\nhello\r\n0\r\n\r\n", "5\nhello\n0\n\n"};
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        for (size_t n = pick(5); n > 0; --n) {
            const size_t size = pick(40);
            char digits[24];
            std::snprintf(digits, sizeof digits, pick(2) ? "%zx" : "%zX", size);
            body += std::string(pick(8) == 0 ? "00" : "") + digits + (pick(8) == 0 ? ";e=1" : "");
            body += ends[pick(8) == 0 ? pick(5) : 0];
            body += std::string(size, "ab\r\n0"[pick(5)]) + ends[pick(8) == 0 ? pick(5) : 0];
        }
        body += std::string("0") + ends[pick(3)] + (pick(4) == 0 ? "T: x\r\n" : "") + ends[pick(3)];
        if (pick(2) == 0) body = random.damaged(body, "\r\n0aFgG; :x");
        bodies.push_back(body + (pick(2) ? "GET " : ""));
    }
    for (const std::string& body : bodies)
        for (const auto lines : {ChunkedBody::Lines::Strict, ChunkedBody::Lines::Lenient}) {
            const Fed whole = feed_in_steps(lines, body, body.size() + 1);
            for (size_t step : {size_t{1}, 1 + pick(7), 1 + pick(40)}) {
                const Fed fed = feed_in_steps(lines, body, step);
                ASSERT_TRUE(fed.payload == whole.payload && fed.trailer == whole.trailer && fed.taken == whole.taken &&
                            fed.complete == whole.complete && fed.broken == whole.broken)
                    << ::testing::PrintToString(body) << " step " << step;
            }
        }
}

}  // namespace
}  // namespace nimbo::utils
