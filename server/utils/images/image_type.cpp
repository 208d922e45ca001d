#include "server/utils/images/image_type.h"

namespace nimbo::utils {

ImageTypeInfo sniff_image_type(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return {"image/png", "png"};
    if (bytes.starts_with("\xff\xd8\xff")) return {"image/jpeg", "jpg"};
    if (bytes.starts_with("BM")) return {"image/bmp", "bmp"};
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return {"image/gif", "gif"};
    return {};
}

}  // namespace nimbo::utils
