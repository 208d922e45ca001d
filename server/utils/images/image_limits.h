#pragma once
// The bounds of the numbers an image request may carry, shared by every door
// that takes one: the image routes and the MCP image tool check them as
// arguments, the image backends before they narrow a value, and the image
// settings of recipe sections as their ranges.

#include <cstdint>

namespace nimbo::utils {

// Images one request may ask for; each is held until the answer is written.
inline constexpr int32_t kMostImagesPerRequest = 10;

// The longest width or height, in pixels, an image or video may be asked in.
inline constexpr int32_t kLongestImageSide = 4096;

}  // namespace nimbo::utils
