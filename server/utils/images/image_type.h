#pragma once
// Which image format a byte string holds, by its leading bytes: the formats
// the image-to-3D route and the 3D backend accept (PNG, JPEG, BMP, GIF).

#include <string>
#include <string_view>

namespace nimbo::utils {

struct ImageTypeInfo {
    std::string mime_type{};  // empty when not recognised
    std::string extension{};  // without a dot
};

// The first match of: the full 8-byte PNG signature, FF D8 FF (JPEG), "BM"
// (BMP), "GIF87a" or "GIF89a"; both fields empty otherwise.
ImageTypeInfo sniff_image_type(std::string_view bytes);

}  // namespace nimbo::utils
