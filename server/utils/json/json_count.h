#pragma once
// A count read from a JSON value that another program wrote (a backend's token
// counts): converted without the undefined behaviour of a narrowing get<>.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::utils {

// A number, truncated toward zero and clamped to the 32-bit range, or a
// boolean as 0 or 1; nothing for any other value (a string, NaN, infinity).
std::optional<std::int32_t> json_count(const nlohmann::json& value);

// The member `key` of a usage object as a count: `absent` when the object
// lacks it, else json_count of it; a member of another type (a string, null,
// an object) throws the JSON library's type error, as a narrowing get<> would.
std::int32_t json_count_member(const nlohmann::json& object, const char* key, std::int32_t absent);

// A number as an unsigned 64-bit value: an integer as it stands, below 0 as 0,
// a floating-point number truncated toward zero and held within 0 to 2^64-1
// (1e20 is 2^64-1, not what a bare cast makes of it); nothing for any other value.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// A number as a signed 64-bit value: an integer as it stands (one above the
// range as its top), a floating-point number truncated toward zero and held
// within the range; nothing for any other value.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);

// json_count of a number the parser reads as a signed integer.
constexpr std::int32_t integer_count(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace nimbo::utils
