/*
 * Turns a JSON keep_alive value into seconds. A number is taken as it stands, while a string loses
 * one optional sign and is then read as number and unit pairs whose products are summed. The two
 * helpers report through `length` how much they matched, and the caller drops that prefix before
 * the next read. A piece that fits neither helper makes the whole text nothing.
 */
#include "server/routes/ollama/ollama_keep_alive.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

// Seconds per unit of a duration text, longest unit names first.
std::optional<double> unit_seconds(std::string_view text, size_t& length) {
    static const std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1e-9}, {"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}};
    // The first matching prefix wins: with "m" ahead of "ms", "5ms" would read as five minutes and
    // then fail on the "s".
    for (const auto& [name, seconds] : kUnits) {
        if (text.starts_with(name)) {
            length = name.size();
            return seconds;
        }
    }
    return std::nullopt;
}

// A run of digits with an optional fraction: "5", "1.5", ".5".
std::optional<double> number_at(std::string_view text, size_t& length) {
    size_t end = 0;
    bool digits = false;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, digits = true;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, digits = true;
    }
    // "5." passes, since one digit on either side of the point is enough; "." alone does not.
    if (!digits) return std::nullopt;
    length = end;
    // stod throws when the digits exceed the range of a double.
    try {
        return std::stod(std::string(text.substr(0, end)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> duration_text_seconds(std::string_view text) {
    double sign = 1.0;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        if (text.front() == '-') sign = -1.0;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    size_t length = 0;
    const auto first = number_at(text, length);
    if (!first) return std::nullopt;
    // A bare number counts seconds.
    if (length == text.size()) return sign * *first;
    // "-1h30m" adds 3600 and 1800 and returns -5400; "1h30" is refused, as its 30 has no unit.
    double total = 0;
    while (!text.empty()) {
        const auto value = number_at(text, length);
        if (!value) return std::nullopt;
        text.remove_prefix(length);
        const auto unit = unit_seconds(text, length);
        if (!unit) return std::nullopt;
        text.remove_prefix(length);
        total += *value * *unit;
    }
    return sign * total;
}

}  // namespace

std::optional<double> ollama_keep_alive_seconds(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::optional<double> seconds = duration_text_seconds(value.get_ref<const std::string&>());
    // Finite parts can still overflow to infinity when multiplied by their unit or summed.
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    return seconds;
}

}  // namespace nimbo
