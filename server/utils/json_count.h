#pragma once
// A count read from a JSON value that another program wrote (a backend's token
// counts): converted without the undefined behaviour of a narrowing get<>.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::utils {

// A number, truncated toward zero and clamped to the 32-bit range, or a
// boolean as 0 or 1; nothing for any other value (a string, NaN, infinity).
std::optional<std::int32_t> json_count(const nlohmann::json& value);

}  // namespace nimbo::utils
