#pragma once
// The two OTLP/HTTP request bodies of a batch of span JSON objects: an
// ExportTraceServiceRequest with one resource ("service.name" and
// "service.version") and one instrumentation scope, as OTLP/JSON or as
// protobuf. The protobuf form is written field by field, without a protobuf
// library, in ascending field order; unlike a canonical writer it also writes
// the kind, the status code, the times and an empty value when they hold
// defaults. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::telemetry {

// The spans of a batch that an encoder left out, and why the first one was.
struct LeftOutSpans {
    size_t count = 0;
    std::string first_reason;
};

// A span that cannot be encoded is left out alone and counted in `left_out`
// (when given); the others go out as if it had never been in the batch.

// Compact, members in key order, non-ASCII as raw UTF-8; the span objects are
// copied unchanged. A span holding invalid UTF-8 is left out.
std::string encode_otlp_json(const std::vector<nlohmann::json>& spans, LeftOutSpans* left_out = nullptr);

// A span object not of the span JSON shape (the spans the server builds
// always are), or whose string fields are not valid UTF-8, is left out.
std::string encode_otlp_protobuf(const std::vector<nlohmann::json>& spans, LeftOutSpans* left_out = nullptr);

// Pairs of hex digits to bytes, high nibble first; a character that is no hex
// digit counts as 0. Throws std::invalid_argument "hex string must have an
// even length".
std::string hex_to_bytes(std::string_view hex);

// The protobuf writing primitives, each appending to `out`.
void append_varint(std::string& out, uint64_t value);
void append_bytes_field(std::string& out, uint32_t field, std::string_view bytes);
void append_fixed64_field(std::string& out, uint32_t field, uint64_t value);
void append_bool_field(std::string& out, uint32_t field, bool value);

}  // namespace nimbo::telemetry
