/*
 * Reads a picture's width and height from PNG or JPEG header bytes, and separately scales a size
 * into a pixel budget. The probe tries PNG first and then walks the JPEG segments. The byte
 * helpers check no bounds, so each probe must prove the range before it reads. The scaling expects
 * sides of at least 1, which a successful probe guarantees.
 */
#include "server/routes/openai/images/image_size.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbo {

namespace {

// Each byte passes through unsigned char first, because a plain char of 0x80 or more may be
// negative and would spread its sign over the higher bits.
uint32_t read_be32(std::string_view bytes, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

uint32_t read_be16(std::string_view bytes, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1]));
}

unsigned char byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::optional<ImageSize> probe_png(std::string_view bytes) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    // 24 bytes cover the 8-byte signature, the chunk's 4-byte length, its 4-byte type, and the
    // width and height at 16 and 20.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    const uint32_t width = read_be32(bytes, 16);
    const uint32_t height = read_be32(bytes, 20);
    constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
    if (width == 0 || height == 0 || width > kMax || height > kMax) return std::nullopt;
    return ImageSize{static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

// Start-of-frame markers carry the frame size; C4 (Huffman tables), C8 and CC do not.
bool is_start_of_frame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Hops from segment to segment by their lengths until a frame header gives the size. Anything
// malformed ends the walk with no result.
std::optional<ImageSize> probe_jpeg(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n < 4 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8) return std::nullopt;
    std::size_t p = 2;
    while (p < n) {
        if (byte_at(bytes, p) != 0xFF) return std::nullopt;
        // A marker may be preceded by several 0xFF fill bytes, so i moves to the first byte that
        // differs.
        std::size_t i = p;
        while (i < n && byte_at(bytes, i) == 0xFF) ++i;
        if (i >= n) return std::nullopt;
        const unsigned char marker = byte_at(bytes, i);
        // End of image or start of scan: no frame header came before it, and compressed data would
        // follow.
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        // These markers stand alone, without a length to skip.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            p = i + 1;
            continue;
        }
        const std::size_t left = n - (i + 1);
        if (left < 2) return std::nullopt;
        // The length counts its own two bytes, hence the minimum of 2 and the jump to i + 1 +
        // length.
        const std::size_t length = read_be16(bytes, i + 1);
        if (length < 2 || length > left) return std::nullopt;
        // The length covers the frame header's precision, height and width.
        if (is_start_of_frame(marker) && length >= 7) {
            // After the marker at i come two length bytes and one precision byte, then height
            // before width.
            const auto height = static_cast<int32_t>(read_be16(bytes, i + 4));
            const auto width = static_cast<int32_t>(read_be16(bytes, i + 6));
            if (width != 0 && height != 0) return ImageSize{width, height};
        }
        p = i + 1 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageSize> probe_image_size(std::string_view bytes) {
    if (auto png = probe_png(bytes)) return png;
    return probe_jpeg(bytes);
}

ImageSize fit_to_pixel_budget(ImageSize size, int64_t budget) {
    budget = std::max<int64_t>(budget, 1);
    const int64_t pixels = int64_t{size.width} * size.height;
    if (pixels <= budget) return size;
    // The square root spreads the cut over both sides. For 4000x3000 and a budget of 4194304 the
    // scale is about 0.5912, giving 2364x1773, or 4191372 pixels.
    const double scale = std::sqrt(static_cast<double>(budget) / static_cast<double>(pixels));
    int64_t width = std::max<int64_t>(1, static_cast<int64_t>(size.width * scale));
    int64_t height = std::max<int64_t>(1, static_cast<int64_t>(size.height * scale));
    // Rounding in the square root can leave one pixel row too many.
    if (width * height > budget) {
        // Raising a side to 1 can also overshoot: 10000x1 with a budget of 100 gives 1000x1, and
        // the longer side is then cut to 100.
        if (width <= height) {
            height = std::max<int64_t>(1, budget / width);
        } else {
            width = std::max<int64_t>(1, budget / height);
        }
    }
    return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

}  // namespace nimbo
