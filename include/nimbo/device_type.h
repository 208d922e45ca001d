#pragma once
// Compute devices a backend uses, as bit flags (a recipe may use several),
// and their names.

#include <cstdint>
#include <string>
#include <utility>

namespace nimbo {

using DeviceType = uint32_t;

inline constexpr DeviceType DEVICE_NONE = 0;
inline constexpr DeviceType DEVICE_CPU = 1;
inline constexpr DeviceType DEVICE_GPU = 2;
inline constexpr DeviceType DEVICE_NPU = 4;

// "cpu", "gpu", "npu" joined by "|" in that order; "none" for no bit.
inline std::string device_flags_to_string(DeviceType flags) {
    std::string out;
    const std::pair<DeviceType, const char*> words[] = {{DEVICE_CPU, "cpu"}, {DEVICE_GPU, "gpu"}, {DEVICE_NPU, "npu"}};
    for (const auto& [bit, word] : words) {
        if ((flags & bit) == 0) continue;
        if (!out.empty()) out += '|';
        out += word;
    }
    return out.empty() ? "none" : out;
}

}  // namespace nimbo
