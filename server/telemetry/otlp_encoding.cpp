/*
 * Turns finished span JSON objects into one OTLP trace request, as JSON text or as hand-written
 * protobuf bytes. Both encoders put the spans under a single resource and a single scope, and
 * encode each span separately so that a failing one is counted in LeftOutSpans while the others go
 * out. The protobuf side builds every nested message as its own string from the inside out,
 * because a message's length is written before its bytes. Errors travel as exceptions from the
 * field helpers up to the loop over the spans.
 */
#include "server/telemetry/otlp_encoding.h"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/utils/text/utf8.h"

namespace nimbo::telemetry {

using nlohmann::json;

namespace {

constexpr const char* kServiceName = "nimbari-server";
constexpr const char* kVersion = NIMBO_VERSION;

// Wire types of the tags written here.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;

// The field number sits above the three wire type bits: field 5 with type 2 gives 5 * 8 + 2 = 42,
// the byte 0x2A. Fields up to 15 fit a one-byte tag.
void append_tag(std::string& out, uint32_t field, uint32_t wire_type) { append_varint(out, field * 8 + wire_type); }

void append_varint_field(std::string& out, uint32_t field, uint64_t value) {
    append_tag(out, field, kVarint);
    append_varint(out, value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// A kind or status code: a boolean as 0 or 1, an integer's low 32 bits, a
// floating-point number truncated.
uint32_t enum_value(const json& value) { return value.get<uint32_t>(); }

// Protobuf strings must be UTF-8: a collector refuses the whole request otherwise.
void append_string_field(std::string& out, uint32_t field, std::string_view text) {
    if (!utils::is_valid_utf8(text)) throw std::invalid_argument("a string field is not valid UTF-8");
    append_bytes_field(out, field, text);
}

std::string key_value(const std::string& key, const std::string& any_value) {
    std::string out;
    append_string_field(out, 1, key);
    append_bytes_field(out, 2, any_value);
    return out;
}

// Does no UTF-8 check, unlike append_string_field; it is called only with the service name and
// version constants.
std::string string_any_value(const std::string& text) {
    std::string out;
    append_bytes_field(out, 1, text);
    return out;
}

// The AnyValue of an attribute's value object: the first of stringValue,
// intValue, boolValue and doubleValue present; empty for none of them.
std::string any_value(const json& value) {
    std::string out;
    if (!value.is_object()) return out;
    if (const auto it = value.find("stringValue"); it != value.end()) {
        append_string_field(out, 1, it->get<std::string>());
    } else if (const auto it = value.find("intValue"); it != value.end()) {
        if (!it->is_number())
            throw std::invalid_argument(std::string("type must be number, but is ") + it->type_name());
        // A negative number is sent as its 64-bit two's complement, so -1 takes ten bytes: nine of
        // 0xFF and then 0x01.
        append_varint_field(out, 3, static_cast<uint64_t>(it->get<int64_t>()));
    } else if (const auto it = value.find("boolValue"); it != value.end()) {
        append_bool_field(out, 2, it->get<bool>());
    } else if (const auto it = value.find("doubleValue"); it != value.end()) {
        const double number = it->get<double>();
        uint64_t bits = 0;
        // Copies the bit pattern instead of converting the value: 1.0 becomes 0x3FF0000000000000,
        // not the integer 1.
        std::memcpy(&bits, &number, sizeof bits);
        append_fixed64_field(out, 4, bits);
    }
    return out;
}

std::string status_message(const json& status) {
    std::string out;
    if (status.is_object()) {
        if (const auto it = status.find("message"); it != status.end())
            append_string_field(out, 2, it->get<std::string>());
    }
    // The code is required: at() throws when it is absent or the status is not an object, and the
    // whole span is then left out.
    append_varint_field(out, 3, enum_value(status.at("code")));
    return out;
}

std::string span_message(const json& span) {
    std::string out;
    // Ids are hex text in the JSON but raw bytes in protobuf, so 32 digits become 16 bytes.
    append_bytes_field(out, 1, hex_to_bytes(span.at("traceId").get<std::string>()));
    append_bytes_field(out, 2, hex_to_bytes(span.at("spanId").get<std::string>()));
    if (const auto it = span.find("parentSpanId"); it != span.end())
        append_bytes_field(out, 4, hex_to_bytes(it->get<std::string>()));
    append_string_field(out, 5, span.at("name").get<std::string>());
    append_varint_field(out, 6, enum_value(span.at("kind")));
    // The times are decimal strings in the span JSON. Text that does not start with a number, or
    // exceeds 64 bits, makes stoull throw, which leaves the span out.
    append_fixed64_field(out, 7, std::stoull(span.at("startTimeUnixNano").get<std::string>(), nullptr, 10));
    append_fixed64_field(out, 8, std::stoull(span.at("endTimeUnixNano").get<std::string>(), nullptr, 10));
    // Attributes that are missing or not an array are skipped, while an array entry without a key
    // or a value throws and costs the whole span.
    if (const auto it = span.find("attributes"); it != span.end() && it->is_array()) {
        for (const json& attribute : *it)
            append_bytes_field(out, 9,
                               key_value(attribute.at("key").get<std::string>(), any_value(attribute.at("value"))));
    }
    if (const auto it = span.find("status"); it != span.end()) append_bytes_field(out, 15, status_message(*it));
    return out;
}

void leave_out(LeftOutSpans* left_out, const std::exception& error) {
    if (left_out == nullptr) return;
    // Keeps the reason of the first failure only; later ones just raise the count.
    if (left_out->count++ == 0) left_out->first_reason = error.what();
}

}  // namespace

void append_varint(std::string& out, uint64_t value) {
    // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last:
    // 300 gives 0xAC 0x02. Zero skips the loop and is written as one 0x00 byte.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void append_bytes_field(std::string& out, uint32_t field, std::string_view bytes) {
    append_tag(out, field, kLengthDelimited);
    append_varint(out, bytes.size());
    out.append(bytes);
}

void append_fixed64_field(std::string& out, uint32_t field, uint64_t value) {
    append_tag(out, field, kFixed64);
    // Shifts give little-endian order whatever the host's own byte order is.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_bool_field(std::string& out, uint32_t field, bool value) {
    append_tag(out, field, kVarint);
    out.push_back(value ? 1 : 0);
}

std::string hex_to_bytes(std::string_view hex) {
    // The loop below reads digits in pairs, so an odd length would take it past the end. An empty
    // string gives no bytes.
    if (hex.size() % 2 != 0) throw std::invalid_argument("hex string must have an even length");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1])));
    return bytes;
}

std::string encode_otlp_json(const std::vector<json>& spans, LeftOutSpans* left_out) {
    const auto string_value = [](const char* key, const char* value) {
        return json{{"key", key}, {"value", {{"stringValue", value}}}};
    };
    json scope_spans = json::object();
    scope_spans["scope"] = {{"name", kServiceName}, {"version", kVersion}};
    scope_spans["spans"] = json::array();
    json resource_spans = json::object();
    resource_spans["resource"]["attributes"] = json::array();
    resource_spans["resource"]["attributes"].push_back(string_value("service.name", kServiceName));
    resource_spans["resource"]["attributes"].push_back(string_value("service.version", kVersion));
    resource_spans["scopeSpans"] = json::array();
    resource_spans["scopeSpans"].push_back(std::move(scope_spans));
    json request = json::object();
    request["resourceSpans"] = json::array();
    request["resourceSpans"].push_back(std::move(resource_spans));
    // Each span is written on its own, so one that cannot be is left out alone;
    // the envelope's only empty span list is where they go.
    std::string list;
    for (const json& span : spans) {
        try {
            // dump() throws on text that is not valid UTF-8. Doing it before list is touched keeps
            // a failed span from leaving a stray comma or half an object behind.
            std::string text = span.dump();
            list += list.empty() ? "" : ",";
            list += text;
        } catch (const json::exception& e) {
            leave_out(left_out, e);
        }
    }
    std::string body = request.dump();
    constexpr std::string_view kEmptyList = R"("spans":[])";
    // Quotes inside JSON strings are escaped, so the pattern can match only the real member. The
    // offset of size - 1 lands between the two brackets; with no spans the list stays empty and
    // the body is still valid JSON.
    body.insert(body.find(kEmptyList) + kEmptyList.size() - 1, list);
    return body;
}

std::string encode_otlp_protobuf(const std::vector<json>& spans, LeftOutSpans* left_out) {
    std::string scope;
    append_bytes_field(scope, 1, kServiceName);
    append_bytes_field(scope, 2, kVersion);
    std::string scope_spans;
    append_bytes_field(scope_spans, 1, scope);
    for (const json& span : spans) {
        try {
            // span_message finishes before anything is appended, so a throw leaves scope_spans as
            // it was after the previous span.
            append_bytes_field(scope_spans, 2, span_message(span));
        } catch (const std::exception& e) {
            leave_out(left_out, e);
        }
    }

    std::string resource;
    append_bytes_field(resource, 1, key_value("service.name", string_any_value(kServiceName)));
    append_bytes_field(resource, 1, key_value("service.version", string_any_value(kVersion)));
    std::string resource_spans;
    append_bytes_field(resource_spans, 1, resource);
    append_bytes_field(resource_spans, 2, scope_spans);

    std::string request;
    // The envelope is written even when no span was encoded; it then carries just the resource and
    // the scope.
    append_bytes_field(request, 1, resource_spans);
    return request;
}

}  // namespace nimbo::telemetry
