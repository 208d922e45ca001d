#pragma once
// The pixel size of an uploaded image, read from its header bytes without
// decoding it, and the scaling of a size into a pixel budget: how the image
// edit route chooses an output size when the client names none.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbo {

struct ImageSize {
    int32_t width = 0;   // at least 1
    int32_t height = 0;  // at least 1
};

// The size a PNG (IHDR) or JPEG (first frame header before the scan)
// declares; nothing for other formats and for a header that is truncated,
// zero-sized or larger than 2^31 - 1. Reads no byte outside `bytes`.
std::optional<ImageSize> probe_image_size(std::string_view bytes);

// The size scaled down, aspect kept, so that width × height fits the budget
// (pixels, at least 1); unchanged when it already fits.
ImageSize fit_to_pixel_budget(ImageSize size, int64_t budget);

// The pixel budget of an edit when the model sets no usable soft_pixel_cap.
inline constexpr int64_t kDefaultEditPixelBudget = int64_t{2048} * 2048;

}  // namespace nimbo
