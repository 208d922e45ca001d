/*
 * Removes length and item bounds that are too large from the tool parameter schemas of a request,
 * or only reports whether there are such bounds. Both uses share one recursive walk and differ in
 * the visitor they pass: one erases, the other sets a flag. The walk follows only known schema
 * keywords, so data under other keys is not mistaken for a schema.
 */
#include "server/backends/llamacpp/tool_schemas.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace nimbo::backends::llamacpp {

namespace {

using nlohmann::json;

// The bounds llama-server's grammar cannot hold: a key and the least value dropped.
struct Bound {
    const char* key;
    uint64_t least;
};
// `least` itself is dropped: a maxLength of 1999 stays, 2000 goes.
constexpr Bound kBounds[] = {{"minLength", 2000}, {"maxLength", 2000}, {"minItems", 2001}, {"maxItems", 2001}};

// Calls visit(node) on every schema node of `schema`, a node before its
// sub-schemas; json or const json alike.
template <class Json, class Visit>
void each_schema(Json& schema, Visit& visit) {
    if (schema.is_array()) {
        for (auto& element : schema) each_schema(element, visit);
        return;
    }
    // Boolean schemas, and the plain strings a "dependencies" list may hold, end the walk here.
    if (!schema.is_object()) return;
    visit(schema);
    for (const char* key :
         {"additionalItems", "additionalProperties", "allOf", "anyOf", "contains", "contentSchema", "else", "if",
          "items", "not", "oneOf", "prefixItems", "propertyNames", "then", "unevaluatedItems", "unevaluatedProperties"})
        if (const auto it = schema.find(key); it != schema.end()) each_schema(*it, visit);
    // These members map names to schemas, so the map itself is not visited: a property called
    // "minLength" is a name here, not a bound.
    for (const char* key :
         {"$defs", "definitions", "dependencies", "dependentSchemas", "patternProperties", "properties"}) {
        const auto it = schema.find(key);
        if (it == schema.end() || !it->is_object()) continue;
        for (auto& [name, sub_schema] : it->items()) each_schema(sub_schema, visit);
    }
}

// each_schema over the parameters of every tool of the request (flat
// "parameters" and nested "function"."parameters" alike).
template <class Json, class Visit>
void each_tool_schema(Json& request, Visit& visit) {
    if (!request.is_object()) return;
    const auto tools = request.find("tools");
    if (tools == request.end() || !tools->is_array()) return;
    for (auto& tool : *tools) {
        if (!tool.is_object()) continue;
        if (const auto it = tool.find("parameters"); it != tool.end()) each_schema(*it, visit);
        const auto function = tool.find("function");
        if (function == tool.end() || !function->is_object()) continue;
        if (const auto it = function->find("parameters"); it != function->end()) each_schema(*it, visit);
    }
}

// Each key is looked up afresh, so erasing one leaves no stale iterator for the next.
void drop_bounds(json& schema) {
    for (const Bound& bound : kBounds) {
        const auto it = schema.find(bound.key);
        if (it != schema.end() && is_whole_number_at_least(*it, bound.least)) schema.erase(it);
    }
}

}  // namespace

// For a bound of 2000, both 2000 and 2000.0 pass, while 2000.5 and the string "2000" do not. The
// sign is tested before the cast, as -1 would otherwise turn into a huge unsigned number.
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

json normalize_tool_schemas(json request) {
    each_tool_schema(request, drop_bounds);
    return request;
}

// `found` stays true once set, though the walk still runs to its end.
bool tool_schemas_need_normalizing(const json& request) {
    bool found = false;
    auto look = [&found](const json& schema) {
        for (const Bound& bound : kBounds) {
            const auto it = schema.find(bound.key);
            found = found || (it != schema.end() && is_whole_number_at_least(*it, bound.least));
        }
    };
    each_tool_schema(request, look);
    return found;
}

}  // namespace nimbo::backends::llamacpp
