#pragma once
// Compute devices a backend uses, as bit flags (a recipe may use several).

#include <cstdint>

namespace nimbo {

using DeviceType = uint32_t;

inline constexpr DeviceType DEVICE_NONE = 0;
inline constexpr DeviceType DEVICE_CPU = 1;
inline constexpr DeviceType DEVICE_GPU = 2;
inline constexpr DeviceType DEVICE_NPU = 4;

}  // namespace nimbo
