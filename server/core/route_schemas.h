#pragma once
// The JSON schemas route arguments share, named so that a route's records
// read as data. They are inline so that a route's own static records,
// defined after this header, may copy them during static initialisation.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo {

inline const nlohmann::json kStringSchema = {{"type", "string"}};
inline const nlohmann::json kIntegerSchema = {{"type", "integer"}};
inline const nlohmann::json kBooleanSchema = {{"type", "boolean"}};
inline const nlohmann::json kNumberSchema = {{"type", "number"}};
inline const nlohmann::json kObjectSchema = {{"type", "object"}};
inline const nlohmann::json kArraySchema = {{"type", "array"}};
// A list of texts.
inline const nlohmann::json kStringArraySchema = {{"type", "array"}, {"items", {{"type", "string"}}}};
// An object of texts under any keys, such as metadata.
inline const nlohmann::json kStringMapSchema = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
// A file sent as a multipart form part.
inline const nlohmann::json kBinarySchema = {{"type", "string"}, {"format", "binary"}};
// A text a request must not leave empty, such as a recipe or a backend name.
inline const nlohmann::json kNonEmptyStringSchema = {{"type", "string"}, {"minLength", 1}};
inline const nlohmann::json& kModelNameSchema = kNonEmptyStringSchema;
// Whether the reply is streamed.
inline const nlohmann::json& kStreamSchema = kBooleanSchema;
// An id in a path: any text of one or more characters.
inline const nlohmann::json kIdSchema = {{"type", "string"}, {"pattern", ".+"}};

// {"type": [...]}: a value of any of the JSON types, listed in this order.
inline nlohmann::json types_schema(nlohmann::json::initializer_list_t types) {
    return {{"type", nlohmann::json::array(types)}};
}
// {"enum": [...]}: one of the values, listed in this order.
inline nlohmann::json enum_schema(nlohmann::json::initializer_list_t values) {
    return {{"enum", nlohmann::json::array(values)}};
}
// {"oneOf": [...]}: a value that matches exactly one of the alternatives.
inline nlohmann::json one_of_schema(nlohmann::json::initializer_list_t alternatives) {
    return {{"oneOf", nlohmann::json::array(alternatives)}};
}
// {"const": value}: exactly the value.
inline nlohmann::json const_schema(nlohmann::json value) {
    nlohmann::json schema = nlohmann::json::object();
    schema["const"] = std::move(value);
    return schema;
}
// The schema with a "description" added.
inline nlohmann::json described(nlohmann::json schema, std::string description) {
    schema["description"] = std::move(description);
    return schema;
}
// The schema with a "title", as the alternatives of a oneOf are named.
inline nlohmann::json titled(nlohmann::json schema, std::string title) {
    schema["title"] = std::move(title);
    return schema;
}
// {"type": "array", "items": items}.
inline nlohmann::json array_schema(nlohmann::json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
// {"type": "object", "properties": properties}, with "required" listing the
// names given, in their order; no "required" when none are.
inline nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required = {}) {
    nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace nimbo
