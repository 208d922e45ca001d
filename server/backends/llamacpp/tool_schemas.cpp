#include "server/backends/llamacpp/tool_schemas.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace nimbo::backends::llamacpp {

namespace {

using nlohmann::json;

void drop_bound(json& schema, const char* key, uint64_t bound) {
    const auto it = schema.find(key);
    if (it != schema.end() && is_whole_number_at_least(*it, bound)) schema.erase(it);
}

}  // namespace

bool is_whole_number_at_least(const json& value, uint64_t bound) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() >= bound;
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= 0 && static_cast<uint64_t>(v) >= bound;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        return std::isfinite(v) && v >= 0 && std::trunc(v) == v && v >= static_cast<double>(bound);
    }
    return false;
}

void normalize_json_schema(json& schema) {
    if (schema.is_array()) {
        for (auto& element : schema) normalize_json_schema(element);
        return;
    }
    if (!schema.is_object()) return;
    drop_bound(schema, "minLength", 2000);
    drop_bound(schema, "maxLength", 2000);
    drop_bound(schema, "minItems", 2001);
    drop_bound(schema, "maxItems", 2001);
    for (const char* key :
         {"additionalItems", "additionalProperties", "allOf", "anyOf", "contains", "contentSchema", "else", "if",
          "items", "not", "oneOf", "prefixItems", "propertyNames", "then", "unevaluatedItems", "unevaluatedProperties"})
        if (const auto it = schema.find(key); it != schema.end()) normalize_json_schema(*it);
    for (const char* key :
         {"$defs", "definitions", "dependencies", "dependentSchemas", "patternProperties", "properties"}) {
        const auto it = schema.find(key);
        if (it == schema.end() || !it->is_object()) continue;
        for (auto& [name, sub_schema] : it->items()) normalize_json_schema(sub_schema);
    }
}

json normalize_tool_schemas(json request) {
    if (!request.is_object()) return request;
    const auto tools = request.find("tools");
    if (tools == request.end() || !tools->is_array()) return request;
    for (auto& tool : *tools) {
        if (!tool.is_object()) continue;
        if (const auto it = tool.find("parameters"); it != tool.end()) normalize_json_schema(*it);
        const auto function = tool.find("function");
        if (function == tool.end() || !function->is_object()) continue;
        if (const auto it = function->find("parameters"); it != function->end()) normalize_json_schema(*it);
    }
    return request;
}

}  // namespace nimbo::backends::llamacpp
