/*
 * Assembles span objects and their attribute entries as JSON values. The public attribute
 * functions choose a type name and pass through one private builder, so the entries share a single
 * shape. Arguments are taken by value and moved along, which spares copies of long prompts and
 * answers.
 */
#include "server/telemetry/span_json.h"

#include <utility>

namespace nimbo::telemetry {

using nlohmann::json;

json make_span_json(SpanJsonFields fields) {
    // Current times in nanoseconds exceed 2^53, beyond which a reader that holds JSON numbers as
    // doubles would lose digits; as strings they stay exact.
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

namespace {

// {"key": key, "value": {type: value}}, built in place: an initializer list
// would first build, then take apart, a temporary array per member.
json attribute(std::string key, const char* type, json value) {
    json typed(json::value_t::object);
    typed.get_ref<json::object_t&>().emplace(type, std::move(value));
    json out(json::value_t::object);
    json::object_t& object = out.get_ref<json::object_t&>();
    object.emplace("key", std::move(key));
    object.emplace("value", std::move(typed));
    return out;
}

}  // namespace

json string_attribute(std::string key, std::string value) {
    return attribute(std::move(key), "stringValue", std::move(value));
}

json int_attribute(std::string key, int64_t value) { return attribute(std::move(key), "intValue", value); }

json typed_attribute(std::string key, const json& value) {
    if (value.is_string()) return attribute(std::move(key), "stringValue", value);
    if (value.is_boolean()) return attribute(std::move(key), "boolValue", value);
    // The library counts unsigned integers as integers too, so they also take this branch and need
    // no test of their own.
    if (value.is_number_integer()) return attribute(std::move(key), "intValue", value.get<int64_t>());
    if (value.is_number_float()) return attribute(std::move(key), "doubleValue", value);
    // Null, arrays and objects end here: null becomes the string "null" and [1,2] becomes "[1,2]".
    return attribute(std::move(key), "stringValue", compact_json_text(value));
}

// The library's default error handler throws on invalid UTF-8, so without the replace handler one
// bad byte in a value would abort the serialization.
std::string compact_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace nimbo::telemetry
