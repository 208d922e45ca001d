#pragma once
// A JSON value's type as a refusal names it.

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo::utils {

// The value's type name with its article: "an object", "a string", "a number".
inline std::string json_type_phrase(const nlohmann::json& value) {
    const std::string type = value.type_name();
    return (std::string("aeiou").find(type.front()) != std::string::npos ? "an " : "a ") + type;
}

}  // namespace nimbo::utils
