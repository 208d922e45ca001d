#pragma once
// The leading bytes of PNG and JPEG files, enough for a reader of their
// declared size; no pixel data.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace nimbo::testing {

// The PNG signature and an IHDR chunk declaring the size (8-bit RGBA), with its CRC field zeroed.
inline std::string png_header(uint32_t width, uint32_t height) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [&bytes](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    be32(13);
    bytes += "IHDR";
    be32(width);
    be32(height);
    bytes += std::string("\x08\x06\x00\x00\x00", 5);
    be32(0);
    return bytes;
}

// A start-of-frame segment (SOF0 is 0xC0, progressive SOF2 0xC2) of three components.
inline std::string jpeg_frame(unsigned char marker, uint16_t height, uint16_t width) {
    std::string bytes{'\xFF', static_cast<char>(marker), 0, 17, 8};
    for (uint16_t value : {height, width}) {
        bytes.push_back(static_cast<char>(value >> 8));
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
    bytes.push_back(3);
    for (char id = 1; id <= 3; ++id) bytes += std::string{id, '\x11', 0};
    return bytes;
}

// Start of image, the segments, then a start of scan.
inline std::string jpeg_image(std::initializer_list<std::string> segments) {
    std::string bytes("\xFF\xD8", 2);
    for (const auto& segment : segments) bytes += segment;
    bytes += std::string("\xFF\xDA\x00\x02", 4);
    return bytes;
}

}  // namespace nimbo::testing
