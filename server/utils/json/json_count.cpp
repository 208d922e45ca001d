#include "server/utils/json/json_count.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace nimbo::utils {

std::optional<std::int32_t> json_count(const nlohmann::json& value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned())
        return static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), high));
    if (value.is_number_integer()) return integer_count(value.get<std::int64_t>());
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<std::int32_t>(std::clamp<double>(std::trunc(value.get<double>()), low, high));
    return std::nullopt;
}

std::int32_t json_count_member(const nlohmann::json& object, const char* key, std::int32_t absent) {
    const auto it = object.find(key);
    if (it == object.end()) return absent;
    if (const std::optional<std::int32_t> count = json_count(*it)) return *count;
    return it->get<std::int32_t>();
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value.get<std::int64_t>(), 0));
    if (!value.is_number_float() || std::isnan(value.get<double>())) return std::nullopt;
    const double number = std::trunc(value.get<double>());
    if (number <= 0) return 0;
    // 2^64 is the first double beyond the range; every double below it converts exactly.
    if (number >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), high));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float() || std::isnan(value.get<double>())) return std::nullopt;
    const double number = std::trunc(value.get<double>());
    // -2^63 converts exactly; 2^63 is the first double beyond the range.
    if (number >= 0x1p63) return high;
    if (number < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

}  // namespace nimbo::utils
