#pragma once

#include <cstdint>
#include <string>

namespace nimbo::utils {

// "512", "100K", "1.5M", "10mb" ... in bytes per second (binary multiples of
// 1024). Empty or blank text gives 0 (no limit); anything else unreadable -1.
int64_t parse_byte_rate(const std::string& text);

}  // namespace nimbo::utils
