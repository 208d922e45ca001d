#pragma once
// Small readers shared by the system-information units: members of device
// entries that may be missing or of another type, and numbers at the start
// of a tool's or kernel file's text.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::system_info_detail {

// The member is the boolean true.
bool json_true(const nlohmann::json& object, const char* key);

// The member's text, or `fallback` when it is missing or not a string.
std::string json_text(const nlohmann::json& object, const char* key, const std::string& fallback = "");

// The leading decimal integer (leading blanks allowed, trailing text ignored);
// nothing without digits or outside 32 bits.
std::optional<int32_t> leading_int32(const std::string& text);
// The leading finite number as strtod reads it; nothing otherwise.
std::optional<double> leading_double(const std::string& text);

}  // namespace nimbo::system_info_detail
