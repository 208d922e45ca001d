// The header probe of PNG and JPEG uploads and the pixel-budget scaling that
// choose an edit's output size.

#include "server/routes/openai/images/image_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/image_headers.h"

using nimbo::fit_to_pixel_budget;
using nimbo::ImageSize;
using nimbo::probe_image_size;
using namespace nimbo::testing;
using namespace std::string_literals;

namespace {

// Probes a heap copy of exactly the given bytes, so that the sanitizer sees
// any read past them.
std::optional<ImageSize> probe(const std::string& bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return probe_image_size(std::string_view(copy.get(), bytes.size()));
}

// An ImageSize converts to the optional, so this also prints the results of fit_to_pixel_budget;
// "none" appears only for an empty optional.
std::string size_text(const std::optional<ImageSize>& size) {
    return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : "none";
}

// Builds one JPEG segment: FF, the marker, a big-endian length, then the payload. The length
// counts its own two bytes, so a 14-byte payload gives 16, written 00 10. A payload above 65533
// bytes would not fit the field.
std::string segment(unsigned char marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           payload;
}

TEST(ProbeImageSize, ReadsTheDeclaredSizeOrNothing) {
    std::string bad_chunk = png_header(640, 480);
    // Bytes 12 to 15 hold the type of the first chunk, after the 8-byte signature and the 4-byte
    // chunk length.
    bad_chunk.replace(12, 4, "IDAT");
    // jpeg_frame takes the height first, png_header the width first: 480, 640 here is expected as
    // 640x480.
    const std::string sof0 = jpeg_frame(0xC0, 480, 640);
    const std::string soi = "\xFF\xD8"s;
    // Some rows depend on exact offsets. A PNG's height ends at byte 24, so a cut at 23 loses its
    // last byte. The fill-byte row drops the first byte of sof0 because the fill bytes already
    // supply the FF. The overlong segment claims 0x4000 = 16384 bytes with only ten left. An
    // unusable frame is skipped and the search goes on, while a scan, an end marker or a broken
    // length ends it with "none".
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"PNG", png_header(4000, 3000), "4000x3000"},
        {"PNG with more chunks after IHDR", png_header(1, 2) + std::string(100, 'x'), "1x2"},
        {"PNG of zero width", png_header(0, 10), "none"},
        {"PNG of zero height", png_header(10, 0), "none"},
        {"PNG wider than 2^31 - 1", png_header(0x80000000u, 10), "none"},
        {"PNG as wide as 2^31 - 1", png_header(0x7FFFFFFFu, 1), "2147483647x1"},
        {"PNG cut inside IHDR", png_header(640, 480).substr(0, 23), "none"},
        {"PNG whose first chunk is not IHDR", bad_chunk, "none"},
        {"JPEG with APP0 and DQT before SOF0",
         jpeg_image({segment(0xE0, "JFIF\0"s + std::string(9, '\0')), segment(0xDB, std::string(65, '\1')), sof0}),
         "640x480"},
        {"progressive JPEG (SOF2)", jpeg_image({jpeg_frame(0xC2, 1080, 1920)}), "1920x1080"},
        {"JPEG whose Huffman table (C4) comes first",
         jpeg_image({segment(0xC4, "\x00\x01\x02\x03\x04\x05\x06\x07"s), sof0}), "640x480"},
        {"JPEG with fill bytes before a marker", soi + "\xFF\xFF\xFF" + sof0.substr(1), "640x480"},
        {"JPEG with a restart marker", soi + "\xFF\xD0" + sof0, "640x480"},
        {"JPEG frame header too short, then a full one", jpeg_image({segment(0xC0, "\x08\x01"), sof0}), "640x480"},
        {"JPEG frame of zero width, then a full one", jpeg_image({jpeg_frame(0xC0, 10, 0), sof0}), "640x480"},
        {"JPEG reaching its scan before a frame", jpeg_image({segment(0xDA, "\x01\x02"), sof0}), "none"},
        {"JPEG ending before a frame", soi + "\xFF\xD9", "none"},
        {"JPEG whose segment length runs past the end", soi + "\xFF\xE0\x40\x00"s + std::string(10, 'a'), "none"},
        {"JPEG with a length below 2", soi + "\xFF\xE0\x00\x01"s + sof0, "none"},
        {"JPEG with a stray byte between segments", soi + "X" + sof0, "none"},
        {"JPEG made of fill bytes", soi + "\xFF\xFF\xFF", "none"},
        {"GIF", "GIF89a\x80\x02\xe0\x01"s + std::string(20, '\0'), "none"},
        {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s + std::string(20, '\0'), "none"},
        {"nothing", "", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(probe(c.bytes)), c.expected) << c.what;
}

TEST(ProbeImageSize, EveryPrefixOfAnImageIsReadInBoundsAndNeverMisread) {
    const std::string png = png_header(4000, 3000) + std::string(8, '\0');
    // The explicit length 9 keeps the zero bytes, where a plain C string would stop at the first.
    // The segment's length field, 00 10, is 16: two for itself, five for "JFIF" with its zero, and
    // nine zeros.
    const std::string jpeg =
        jpeg_image({std::string("\xFF\xE0\x00\x10JFIF\0", 9) + std::string(9, '\0'), jpeg_frame(0xC0, 3000, 4000)});
    for (const std::string* image : {&png, &jpeg}) {
        for (std::size_t n = 0; n <= image->size(); ++n) {
            // A cut may fall inside a width or height, and a size read from half a number would be
            // neither of the two accepted answers.
            const std::string text = size_text(probe(image->substr(0, n)));
            EXPECT_TRUE(text == "none" || text == "4000x3000") << n << ": " << text;
        }
        // The whole image must give its size; otherwise a probe that answered "none" every time
        // would pass the loop.
        EXPECT_EQ(size_text(probe(*image)), "4000x3000");
    }
}

// Both sides are scaled by the square root of budget over area and rounded down. For 4000x3000 the
// factor is about 0.5912, giving 2364.8 and 1773.6, so 2364x1773. A side that would fall to 0
// becomes 1, and the other is then cut to the budget: 1x2147483647 ends as 1x4194304. A budget of
// 0 still gives 1x1.
TEST(FitToPixelBudget, ScalesDownKeepingTheAspect) {
    const int64_t kDefault = nimbo::kDefaultEditPixelBudget;
    struct Case {
        ImageSize size;
        // 64 bits wide, because the largest sides here multiply to about 4.6e18, far beyond 32
        // bits.
        int64_t budget;
        std::string expected;
    } cases[] = {
        {{4000, 3000}, kDefault, "2364x1773"},
        {{3000, 4000}, kDefault, "1773x2364"},
        {{2049, 2048}, kDefault, "2048x2047"},
        {{1024, 1024}, kDefault, "1024x1024"},
        {{2048, 2048}, kDefault, "2048x2048"},
        {{2048, 2048}, 1048576, "1024x1024"},
        {{1, 2147483647}, kDefault, "1x4194304"},
        {{2147483647, 2147483647}, 1, "1x1"},
        {{5, 5}, 0, "1x1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_text(fit_to_pixel_budget(c.size, c.budget)), c.expected)
            << c.size.width << "x" << c.size.height << " in " << c.budget;
    }
}

// Sweeps combinations of odd, prime and extreme sides instead of exact results, to catch rounding
// that lets a side reach 0 or the area pass the budget.
TEST(FitToPixelBudget, NeverExceedsTheBudgetNorGrows) {
    for (int32_t width : {1, 3, 7, 641, 1999, 2049, 4000, 7919, 65535}) {
        for (int32_t height : {1, 2, 5, 479, 2048, 3001, 9973}) {
            // The braced list needs one common type, hence the explicit int64_t on the literals.
            for (int64_t budget : {int64_t{1}, int64_t{1000}, int64_t{1048576}, nimbo::kDefaultEditPixelBudget}) {
                const ImageSize fitted = fit_to_pixel_budget({width, height}, budget);
                EXPECT_GE(fitted.width, 1);
                EXPECT_GE(fitted.height, 1);
                // With the lower bound of 1 above, this also means that a side of 1 has to stay 1.
                EXPECT_LE(fitted.width, width);
                EXPECT_LE(fitted.height, height);
                // A size already within the budget is held only by the four checks above, which
                // let it shrink but not grow.
                if (int64_t{width} * height > budget) {
                    EXPECT_LE(int64_t{fitted.width} * fitted.height, std::max<int64_t>(budget, 1))
                        << width << "x" << height << " in " << budget;
                }
            }
        }
    }
}

}  // namespace
