// A coded body is decoded by the library's own decoder, picked as the library
// picks it: its size is known as its bytes pass, in pieces of any size, and
// a body that decodes past the limit stops within one block of the decoder
// past it, however far the whole would go.

#include "server/front/decoded_body.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/coded_bodies.h"

namespace nimbo {
namespace {

using testing::br_coded;
using testing::gzip_coded;

// The library's decoders hand their output on in blocks of this size.
constexpr uint64_t kDecoderBlock = CPPHTTPLIB_COMPRESSION_BUFSIZ;

DecodedBody::Take take_in_pieces(DecodedBody& body, const std::string& coded, size_t piece) {
    DecodedBody::Take taken = DecodedBody::Take::Within;
    for (size_t at = 0; at < coded.size(); at += piece)
        taken = body.take(std::string_view(coded).substr(at, std::min(piece, coded.size() - at)));
    return taken;
}

TEST(DecodedBody, EachCodingTheLibraryUndoesIsDecodedAndNoOther) {
    const std::string text = R"({"model": "m", "prompt": ")" + std::string(5000, 'p') + "\"}";
    const std::string gzip = gzip_coded(text);
    const std::string br = br_coded(text);
    const struct {
        const char* coding;
        const std::string* coded;  // null: the library hands the body on as it came
    } cases[] = {
        {"gzip", &gzip},   {"deflate", &gzip},  {"br", &br},           {"gzip, br", &br},           {"xbrx", &br},
        {"GZIP", nullptr}, {"x-gzip", nullptr}, {"identity", nullptr}, {"gzip, identity", nullptr}, {"zstd", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        const std::unique_ptr<DecodedBody> body = DecodedBody::of_coding(c.coding, 1 << 20);
        ASSERT_EQ(body != nullptr, c.coded != nullptr);
        if (!body) continue;
        EXPECT_EQ(take_in_pieces(*body, *c.coded, 7), DecodedBody::Take::Within);
        EXPECT_EQ(body->decoded(), text.size());
    }
}

TEST(DecodedBody, ABodyIsHeldToTheLimitOnceDecodedAndStopsWithinABlockPastIt) {
    constexpr uint64_t kLimit = 100 * 1024;
    const std::string at_limit(kLimit, 'a');
    const std::string bomb(8 << 20, 'a');
    const std::string gzip_bomb = gzip_coded(bomb);
    const std::string br_bomb = br_coded(bomb);
    std::string bad_gzip = gzip_coded("{}");
    bad_gzip[bad_gzip.size() / 2] ^= 0x55;
    const struct {
        const char* name;
        const char* coding;
        std::string coded;
        DecodedBody::Take taken;
    } cases[] = {
        {"a gzip body of the limit", "gzip", gzip_coded(at_limit), DecodedBody::Take::Within},
        {"a br body of the limit", "br", br_coded(at_limit), DecodedBody::Take::Within},
        {"a gzip body a byte past it", "gzip", gzip_coded(at_limit + "a"), DecodedBody::Take::OverLimit},
        {"a gzip bomb", "gzip", gzip_bomb, DecodedBody::Take::OverLimit},
        {"a gzip bomb as deflate", "deflate", gzip_bomb, DecodedBody::Take::OverLimit},
        {"a br bomb", "br", br_bomb, DecodedBody::Take::OverLimit},
        {"damaged gzip", "gzip", bad_gzip, DecodedBody::Take::Undecodable},
        {"bytes after the stream's end", "gzip", gzip_coded("{}") + "{}", DecodedBody::Take::Undecodable},
        {"no stream at all", "br", "not br", DecodedBody::Take::Undecodable},
    };
    for (const auto& c : cases)
        for (const size_t piece : {size_t{1}, size_t{4096}, c.coded.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            const std::unique_ptr<DecodedBody> body = DecodedBody::of_coding(c.coding, kLimit);
            ASSERT_TRUE(body);
            EXPECT_EQ(take_in_pieces(*body, c.coded, piece), c.taken);
            EXPECT_LE(body->decoded(), kLimit + kDecoderBlock);
            // Once refused, a body stays refused.
            if (c.taken != DecodedBody::Take::Within) {
                EXPECT_EQ(body->take("more"), c.taken);
            }
        }
}

}  // namespace
}  // namespace nimbo
