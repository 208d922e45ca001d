#pragma once
// The span JSON object: one finished inference in the shape of an OTLP/JSON
// span. It is what span listeners receive and what both OTLP encodings carry:
// "traceId", "spanId", "parentSpanId" (only when there is a parent), "name",
// "kind" 2 (a server span), "startTimeUnixNano" and "endTimeUnixNano" as
// decimal strings, "attributes" (an array of {"key", "value": {T: v}}) and
// "status" ({"code": 1}, or {"code": 2, "message": ...}).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbo::telemetry {

// What one span object is made of; attributes is a JSON array.
struct SpanJsonFields {
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;  // empty: no parent
    std::string name;
    uint64_t start_unix_nano = 0;
    uint64_t end_unix_nano = 0;
    nlohmann::json attributes = nlohmann::json::array();
    nlohmann::json status = nlohmann::json::object();
};

nlohmann::json make_span_json(SpanJsonFields fields);

// {"code": 1}
nlohmann::json ok_status();
// {"code": 2, "message": message}
nlohmann::json error_status(const std::string& message);

// {"key": key, "value": {"stringValue": value}}
nlohmann::json string_attribute(std::string key, std::string value);
// {"key": key, "value": {"intValue": value}}
nlohmann::json int_attribute(std::string key, int64_t value);
// Typed by the value: a string as "stringValue", a boolean as "boolValue", an
// integer as "intValue" (a signed 64-bit JSON integer), a floating-point
// number as "doubleValue", anything else as the "stringValue" of its compact
// JSON text.
nlohmann::json typed_attribute(std::string key, const nlohmann::json& value);

// Compact JSON text: no indentation, non-ASCII kept as UTF-8, invalid UTF-8
// replaced so that the text is always valid.
std::string compact_json_text(const nlohmann::json& value);

}  // namespace nimbo::telemetry
