/*
 * Checks the protobuf and JSON encoders for trace batches byte by byte, along with the small write
 * helpers beneath them. The protobuf side is decoded here by an independent reader: read_varint
 * feeds fields, which splits one message level, and with_number and span_messages walk down from
 * request to resource, scope and spans. Expected values are mostly hex strings, so a failing
 * comparison shows the exact byte that moved. Inputs start from one valid span that span_with
 * alters key by key.
 */
#include "server/telemetry/otlp_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo::telemetry {
namespace {

using nlohmann::json;

// One field of a protobuf message, read without a protobuf library.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t number_value = 0;  // varint or fixed64
    std::string bytes;          // length-delimited
};

// Takes seven bits from each byte, lowest group first, and leaves the position just after the last
// byte read. For ac 02 this gives 0x2c plus 2 shifted left by 7, so 44 + 256 = 300. Input that
// ends while the high bit still announces another byte throws, as does empty input.
uint64_t read_varint(const std::string& data, size_t& at) {
    uint64_t value = 0;
    for (int shift = 0; at < data.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(data[at++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
    throw std::runtime_error("truncated varint");
}

// Splits one nesting level only; nested messages stay as raw bytes for another call. The tag's low
// three bits are the wire type and the rest the field number, so 0x2a (42) is field 5, wire type
// 2. Order and repeats are kept, which lets callers check the write order.
std::vector<Field> fields(const std::string& message) {
    std::vector<Field> out;
    for (size_t at = 0; at < message.size();) {
        const uint64_t tag = read_varint(message, at);
        Field field{static_cast<uint32_t>(tag >> 3), static_cast<uint32_t>(tag & 7)};
        if (field.wire == 0) {
            field.number_value = read_varint(message, at);
        } else if (field.wire == 1) {
            // Little-endian, so byte i lands at bit 8 * i. The bounds-checked at() turns a fixed64
            // cut short into an exception.
            for (int i = 0; i < 8; ++i)
                field.number_value |= static_cast<uint64_t>(static_cast<unsigned char>(message.at(at + i))) << (8 * i);
            at += 8;
        } else if (field.wire == 2) {
            const uint64_t length = read_varint(message, at);
            field.bytes = message.substr(at, length);
            // substr shortens a length that runs past the end instead of failing, so the size
            // comparison is what detects a cut-off field.
            if (field.bytes.size() != length) throw std::runtime_error("truncated field");
            at += length;
        } else {
            throw std::runtime_error("unexpected wire type");
        }
        out.push_back(field);
    }
    return out;
}

std::vector<Field> with_number(const std::string& message, uint32_t number) {
    std::vector<Field> out;
    for (const Field& field : fields(message))
        if (field.number == number) out.push_back(field);
    return out;
}

// The Span messages of a request body.
std::vector<std::string> span_messages(const std::string& body) {
    // Indexing with at(0) makes a body without a resource or scope throw rather than read past an
    // empty vector.
    const std::string resource_spans = with_number(body, 1).at(0).bytes;
    const std::string scope_spans = with_number(resource_spans, 2).at(0).bytes;
    std::vector<std::string> spans;
    for (const Field& span : with_number(scope_spans, 2)) spans.push_back(span.bytes);
    return spans;
}

// Builds a complete valid span, then replaces top-level keys as a whole. Passing a status
// therefore drops the default code unless the new object brings its own. The end time is
// UINT64_MAX, which a signed 64-bit parse could not hold.
json span_with(json changes) {
    json span = {{"traceId", "0af7651916cd43dd8448eb211c80319c"},
                 {"spanId", "b7ad6b7169203331"},
                 {"name", "chat.completions"},
                 {"kind", 2},
                 {"startTimeUnixNano", "1700000000000000001"},
                 {"endTimeUnixNano", "18446744073709551615"},
                 {"attributes", json::array()},
                 {"status", {{"code", 1}}}};
    span.update(changes);
    return span;
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : bytes) out += {kDigits[byte >> 4], kDigits[byte & 15]};
    return out;
}

TEST(ProtobufPrimitives, WriteVarintsFixedAndLengthDelimitedFields) {
    const struct {
        uint64_t value;
        const char* bytes;
    } varints[] = {{0, "00"},     {1, "01"},     {127, "7f"},
                   {128, "8001"}, {300, "ac02"}, {UINT64_MAX, "ffffffffffffffffff01"}};
    for (const auto& c : varints) {
        std::string out;
        append_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
    }
    std::string out;
    append_bytes_field(out, 5, "ab");
    append_fixed64_field(out, 7, 0x0102030405060708);
    append_bool_field(out, 2, true);
    append_bytes_field(out, 15, "");
    // Each tag is number * 8 + wire type: 5 * 8 + 2 = 0x2a, 7 * 8 + 1 = 0x39, 2 * 8 + 0 = 0x10 and
    // 15 * 8 + 2 = 0x7a. The empty string is still written, as a tag with length 00.
    EXPECT_EQ(hex(out),
              "2a026162"
              "390807060504030201"
              "1001"
              "7a00");
}

TEST(HexToBytes, DecodesPairsOfAnyCaseAndRefusesAnOddLength) {
    EXPECT_EQ(hex_to_bytes("0A1b"), std::string("\x0a\x1b"));
    EXPECT_EQ(hex_to_bytes("0a1B"), std::string("\x0a\x1b"));
    // Characters that are not hex digits do not throw; this pair becomes one zero byte. The count
    // constructor is needed because a string built from a plain literal would stop at the NUL.
    EXPECT_EQ(hex_to_bytes("zz"), std::string(1, '\0'));
    EXPECT_EQ(hex_to_bytes(""), "");
    try {
        hex_to_bytes("abc");
        FAIL() << "an odd length is refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "hex string must have an even length");
    }
}

TEST(OtlpProtobuf, WritesOneResourceAndOneScopeAroundTheSpans) {
    const std::string body = encode_otlp_protobuf({});
    const std::vector<Field> request = fields(body);
    ASSERT_EQ(request.size(), 1u);
    const std::vector<Field> resource_spans = fields(request[0].bytes);
    ASSERT_EQ(resource_spans.size(), 2u);
    EXPECT_EQ(resource_spans[0].number, 1u);
    EXPECT_EQ(resource_spans[1].number, 2u);
    const std::vector<Field> attributes = fields(resource_spans[0].bytes);
    ASSERT_EQ(attributes.size(), 2u);
    // Nested lengths count their own headers: the value message is 0x10 = 16 bytes, a tag and a
    // length before the 14 bytes of the service name.
    EXPECT_EQ(hex(attributes[0].bytes), hex("\x0a\x0cservice.name\x12\x10\x0a\x0enimbari-server"));
    // The lengths 0x09 and 0x0b hold only while NIMBO_VERSION is nine characters long; another
    // length changes these, the scope check and the total size below. Keeping the macro in a
    // separate literal also stops its leading digits from joining the hex escape.
    EXPECT_EQ(hex(attributes[1].bytes), hex("\x0a\x0fservice.version\x12\x0b\x0a\x09" NIMBO_VERSION));
    // An empty batch: the scope and no span.
    const std::vector<Field> scope_spans = fields(resource_spans[1].bytes);
    ASSERT_EQ(scope_spans.size(), 1u);
    EXPECT_EQ(hex(scope_spans[0].bytes), hex("\x0a\x0enimbari-server\x12\x09" NIMBO_VERSION));
    // The resource takes 68 bytes with its header and the scope part 31; two more for the outer
    // tag and length make 101.
    EXPECT_EQ(body.size(), 101u);
}

TEST(OtlpProtobuf, WritesEverySpanFieldInOrderAndDefaultsToo) {
    const json span = span_with({{"parentSpanId", ""},
                                 {"kind", 0},
                                 {"status", {{"code", 0}, {"message", "bad"}}},
                                 {"attributes", json::parse(R"([
        {"key":"s","value":{"stringValue":"é"}},
        {"key":"both","value":{"stringValue":"wins","intValue":1}},
        {"key":"i","value":{"intValue":-1}},
        {"key":"f","value":{"intValue":2.9}},
        {"key":"ib","value":{"intValue":7,"boolValue":true}},
        {"key":"b","value":{"boolValue":false}},
        {"key":"d","value":{"doubleValue":0.5}},
        {"key":"array","value":{"arrayValue":{"values":[]}}}])")}});
    const std::vector<std::string> spans = span_messages(encode_otlp_protobuf({span, span_with(json::object())}));
    ASSERT_EQ(spans.size(), 2u);
    const std::vector<Field> parts = fields(spans[0]);
    std::vector<uint32_t> numbers;
    for (const Field& field : parts) numbers.push_back(field.number);
    // An empty parent id and a zero kind are present here, so a key that exists is written even
    // with its default value. The eight 9s are the attributes, which puts attribute i at parts[7 +
    // i] and the status at parts[15].
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9, 15}));
    EXPECT_EQ(hex(parts[0].bytes), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(hex(parts[1].bytes), "b7ad6b7169203331");
    EXPECT_EQ(parts[2].bytes, "");
    EXPECT_EQ(parts[3].bytes, "chat.completions");
    EXPECT_EQ(parts[4].wire, 0u);
    EXPECT_EQ(parts[4].number_value, 0u);
    EXPECT_EQ(parts[5].wire, 1u);
    EXPECT_EQ(parts[5].number_value, 1700000000000000001u);
    EXPECT_EQ(parts[6].number_value, UINT64_MAX);
    const auto value_of = [&](size_t i) { return hex(with_number(parts[7 + i].bytes, 2).at(0).bytes); };
    EXPECT_EQ(value_of(0), hex("\x0a\x02\xc3\xa9"));
    // When a value carries several kinds, the string wins over the integer, and further down the
    // integer wins over the boolean.
    EXPECT_EQ(value_of(1), hex("\x0a\x04wins"));
    // A negative integer goes out as its 64-bit two's complement, hence the full ten-byte varint.
    EXPECT_EQ(value_of(2), "18ffffffffffffffffff01");
    // The fraction is cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(value_of(3), "1802");
    EXPECT_EQ(value_of(4), "1807");
    EXPECT_EQ(value_of(5), "1000");
    EXPECT_EQ(value_of(6), "21000000000000e03f");
    // An array value has no encoding here: the attribute keeps its place and gets an empty value
    // message.
    EXPECT_EQ(value_of(7), "");
    // The message is field 2 and the code field 3, so the message comes first although the JSON
    // lists the code first.
    EXPECT_EQ(hex(parts[15].bytes), "1203" + hex("bad") + "1800");
    // The second span has no parent at all and a status without message.
    const std::vector<Field> second = fields(spans[1]);
    EXPECT_TRUE(with_number(spans[1], 4).empty());
    EXPECT_EQ(hex(second.back().bytes), "1801");
}

// One span that cannot be encoded is left out alone; the batch's others go out as if it had not been there.
TEST(OtlpEncoding, LeavesOutASpanThatCannotBeEncodedAndOnlyIt) {
    // The literal is split because a hex escape takes every hex digit that follows, and A is one.
    const std::string broken_utf8 =
        "\xff\xfe"
        "A";
    const json bad_attribute = json::array({{{"key", "session.id"}, {"value", {{"stringValue", broken_utf8}}}}});
    const json unencodable_anywhere[] = {
        span_with({{"name", broken_utf8}}),
        span_with({{"attributes", bad_attribute}}),
        span_with({{"status", {{"message", broken_utf8}, {"code", 2}}}}),
    };
    // These are valid JSON, so they are checked against the protobuf encoder alone, which has to
    // convert each value to a typed field.
    const json wrong_shape[] = {
        span_with({{"traceId", "abc"}}),
        span_with({{"name", 3}}),
        span_with({{"kind", "server"}}),
        span_with({{"startTimeUnixNano", "soon"}}),
        span_with({{"attributes", json::array({{{"key", "k"}, {"value", {{"intValue", true}}}}})}}),
        span_with({{"attributes", json::array({"not an object"})}}),
        span_with({{"status", {{"message", 1}, {"code", 2}}}}),
    };
    const json first = span_with({{"name", "first"}});
    const json last = span_with({{"name", "last"}});
    const auto check = [&](const json& bad, bool as_json) {
        LeftOutSpans left_out;
        const std::string body = as_json ? encode_otlp_json({first, bad, last}, &left_out)
                                         : encode_otlp_protobuf({first, bad, last}, &left_out);
        EXPECT_EQ(left_out.count, 1u) << bad;
        EXPECT_FALSE(left_out.first_reason.empty()) << bad;
        // Comparing with the body of a batch that never held the bad span also proves that no
        // half-written bytes of it remain.
        EXPECT_EQ(body, as_json ? encode_otlp_json({first, last}) : encode_otlp_protobuf({first, last})) << bad;
    };
    for (const json& span : unencodable_anywhere) {
        check(span, true);
        check(span, false);
    }
    for (const json& span : wrong_shape) check(span, false);
    LeftOutSpans all;
    // Leaving out the sole span yields the same body as an empty batch, not an empty string.
    EXPECT_EQ(encode_otlp_json({span_with({{"name", broken_utf8}})}, &all), encode_otlp_json({}));
    EXPECT_EQ(all.count, 1u);
}

TEST(OtlpJson, CopiesTheSpansUnchangedIntoOneResourceAndScope) {
    const json span = span_with({{"name", "caf\u00e9"}});
    const std::string body = encode_otlp_json({span});
    EXPECT_NE(body.find("caf\xc3\xa9"), std::string::npos);
    EXPECT_EQ(body.find("\\u"), std::string::npos);
    EXPECT_EQ(body.find(' '), std::string::npos);
    const json parsed = json::parse(body);
    const json& resource_spans = parsed.at("resourceSpans").at(0);
    EXPECT_EQ(resource_spans.at("resource").at("attributes"), json::parse(R"([
        {"key":"service.name","value":{"stringValue":"nimbari-server"}},
        {"key":"service.version","value":{"stringValue":")" NIMBO_VERSION R"("}}])"));
    const json& scope_spans = resource_spans.at("scopeSpans").at(0);
    EXPECT_EQ(scope_spans.at("scope"), json({{"name", "nimbari-server"}, {"version", NIMBO_VERSION}}));
    EXPECT_EQ(scope_spans.at("spans"), json::array({span}));
    // Encoding the same span twice must give identical bytes in both formats.
    EXPECT_EQ(encode_otlp_json({span}), body);
    EXPECT_EQ(encode_otlp_protobuf({span}), encode_otlp_protobuf({span}));
    EXPECT_EQ(json::parse(encode_otlp_json({}))["resourceSpans"][0]["scopeSpans"][0]["spans"], json::array());
}

}  // namespace
}  // namespace nimbo::telemetry
