// Tool schemas lose only their very large length and count bounds, at any depth.

#include "server/backends/llamacpp/tool_schemas.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

// Wraps a schema in the nested chat form, so that the tests find it again at
// tools[0].function.parameters.
json tool_with(const json& parameters) {
    return {{"tools", {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", parameters}}}}}}};
}

// The table fixes where dropping starts: lengths go from 2000 on (1999 stays), item counts only
// above 2000 (2000 stays, 2001 goes). The value must be a whole number, so 2000.0 is dropped while
// 2000.5, the text "5000" and true are kept. Values beyond the signed 64-bit range, 1e300 and
// 18446744073709551615, must still count as large. "maximum" bounds a value, not a length or
// count, and stays.
TEST(ToolSchemas, WhichBoundsAreDropped) {
    struct Case {
        std::string key;
        json value;
        bool dropped;
    } cases[] = {
        {"maxLength", 2000, true},
        {"maxLength", 1999, false},
        {"maxLength", 2000.0, true},
        {"maxLength", 2000.5, false},
        {"maxLength", -3000, false},
        {"maxLength", "5000", false},
        {"minLength", 1e300, true},
        {"maxItems", 2000, false},
        {"maxItems", 2001, true},
        {"minItems", 5000, true},
        {"maxItems", json(18446744073709551615ULL), true},
        {"maxLength", true, false},
        {"maximum", 100000, false},
    };
    for (const auto& c : cases) {
        // The bound sits beside a "type" of string even for the item counts, so the key decides,
        // not the schema's type.
        const json out = normalize_tool_schemas(tool_with({{"type", "string"}, {c.key, c.value}}));
        const json& schema = out["tools"][0]["function"]["parameters"];
        EXPECT_EQ(!schema.contains(c.key), c.dropped) << c.key << " = " << c.value.dump();
        EXPECT_EQ(schema["type"], "string");
    }
}

TEST(ToolSchemas, DescendsIntoSubSchemasOnly) {
    const json parameters = json::parse(R"({
        "type": "object",
        "anyOf": [{"type": "array", "items": {"type": "object",
                   "properties": {"text": {"type": "string", "maxLength": 4096}}}}],
        "properties": {"minLength": {"type": "string", "maxLength": 9000}, "short": {"maxLength": 10}},
        "$defs": {"big": {"maxItems": 10000}},
        "examples": [{"maxLength": 9000}]
    })");
    const json out = normalize_tool_schemas(tool_with(parameters))["tools"][0]["function"]["parameters"];
    // The path runs through anyOf, items and properties, which shows that the walk goes on through
    // nested keywords.
    EXPECT_FALSE(out["anyOf"][0]["items"]["properties"]["text"].contains("maxLength"));
    // A property named like a bound is a sub-schema: walked, never removed.
    ASSERT_TRUE(out["properties"].contains("minLength"));
    EXPECT_FALSE(out["properties"]["minLength"].contains("maxLength"));
    // A small bound next to dropped ones has to survive.
    EXPECT_EQ(out["properties"]["short"]["maxLength"], 10);
    EXPECT_FALSE(out["$defs"]["big"].contains("maxItems"));
    EXPECT_EQ(out["examples"][0]["maxLength"], 9000);  // not a schema keyword
}

TEST(ToolSchemas, ShapesAndForms) {
    // The flat form holds "parameters" on the tool itself, without a "function" object around it.
    const json flat = {{"tools", {{{"type", "function"}, {"name", "f"}, {"parameters", {{"maxLength", 3000}}}}}}};
    EXPECT_FALSE(normalize_tool_schemas(flat)["tools"][0]["parameters"].contains("maxLength"));

    // Bodies without tools, with tools as an object, with tools that are not objects, and bodies
    // that are no object at all must come back equal and must not throw.
    for (const json& unchanged : {json{{"messages", json::array()}}, json{{"tools", {{"a", 1}}}},
                                  json{{"tools", {1, "x", nullptr}}}, json::array({1, 2}), json("text")})
        EXPECT_EQ(normalize_tool_schemas(unchanged), unchanged) << unchanged.dump();

    // With a bound of 5 nothing is removed, and the fields around the tools stay as they were.
    const json other = {
        {"model", "m"}, {"tools", {{{"function", {{"parameters", {{"maxLength", 5}}}}}}}}, {"temperature", 0.5}};
    EXPECT_EQ(normalize_tool_schemas(other), other);
}

}  // namespace
