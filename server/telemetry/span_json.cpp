#include "server/telemetry/span_json.h"

#include <utility>

namespace nimbo::telemetry {

using nlohmann::json;

json make_span_json(SpanJsonFields fields) {
    json span = {
        {"traceId", std::move(fields.trace_id)},
        {"spanId", std::move(fields.span_id)},
        {"name", std::move(fields.name)},
        {"kind", 2},
        {"startTimeUnixNano", std::to_string(fields.start_unix_nano)},
        {"endTimeUnixNano", std::to_string(fields.end_unix_nano)},
        {"attributes", std::move(fields.attributes)},
        {"status", std::move(fields.status)},
    };
    if (!fields.parent_span_id.empty()) span["parentSpanId"] = std::move(fields.parent_span_id);
    return span;
}

json ok_status() { return {{"code", 1}}; }

json error_status(const std::string& message) { return {{"code", 2}, {"message", message}}; }

json string_attribute(std::string key, std::string value) {
    return {{"key", std::move(key)}, {"value", {{"stringValue", std::move(value)}}}};
}

json int_attribute(std::string key, int64_t value) {
    return {{"key", std::move(key)}, {"value", {{"intValue", value}}}};
}

json typed_attribute(std::string key, const json& value) {
    json typed;
    if (value.is_string())
        typed = {{"stringValue", value}};
    else if (value.is_boolean())
        typed = {{"boolValue", value}};
    else if (value.is_number_integer())
        typed = {{"intValue", value.get<int64_t>()}};
    else if (value.is_number_float())
        typed = {{"doubleValue", value}};
    else
        typed = {{"stringValue", compact_json_text(value)}};
    return {{"key", std::move(key)}, {"value", std::move(typed)}};
}

std::string compact_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace nimbo::telemetry
