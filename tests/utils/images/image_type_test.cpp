/*
 * Checks that an image's MIME type and file extension are told from its first bytes, and that both
 * stay empty for unknown or too short input.
 */
#include "server/utils/images/image_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo::utils {
namespace {

TEST(ImageType, LeadingBytesNameTheFormatAndAnythingElseNothing) {
    struct Case {
        std::string bytes;
        std::string mime_type;
        std::string extension;
    };
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    // The RIFF entry states its length because its NUL bytes would otherwise end the string after
    // four characters. Two bytes are enough for BMP but not for JPEG.
    const std::vector<Case> cases = {
        {png + "rest", "image/png", "png"},
        {png.substr(0, 7), "", ""},  // a PNG needs all eight bytes
        {"\xff\xd8\xff\xe0", "image/jpeg", "jpg"},
        {"\xff\xd8", "", ""},
        {"BM", "image/bmp", "bmp"},
        {"GIF89a", "image/gif", "gif"},
        {"GIF87a...", "image/gif", "gif"},
        {"GIF88a", "", ""},
        {std::string("RIFF\0\0\0\0WEBP", 12), "", ""},
        {"B", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const ImageTypeInfo info = sniff_image_type(c.bytes);
        EXPECT_EQ(info.mime_type, c.mime_type) << c.bytes;
        EXPECT_EQ(info.extension, c.extension) << c.bytes;
    }
}

}  // namespace
}  // namespace nimbo::utils
