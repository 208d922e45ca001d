/*
 * Tests the two layers beneath a tool call: validate_against_schema, which checks a JSON value
 * against a schema, and McpTool, which checks its descriptor when built and its arguments on each
 * invoke. Both report a fault by throwing std::invalid_argument, so the tests compare exception
 * texts, with fault_of turning a pass into an empty string. The descriptor helper starts from a
 * valid descriptor and changes single members, so a refusal can be traced to the member that was
 * changed.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_tool.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// The fault text of a check, "" when it passes.
std::string fault_of(const json& value, const json& schema) {
    // "$" names the root, and the paths in the faults grow from it, as in $.messages[1].content.
    // An exception of another type is not caught here and fails the test.
    try {
        validate_against_schema(value, schema, "$");
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Schema and value are kept as JSON text, so 5 and 5.0 stay different kinds of number when parsed
// and a failure can print both as written.
struct SchemaCase {
    const char* schema;
    const char* value;
    const char* fault;  // "" passes
};

// Faults in the schema are reported the same way as faults in the value, but only when the check
// gets to them: a property with the bad schema 5 passes as long as the property is absent or null.
TEST(McpToolSchema, ReportsTheFirstFaultWithItsPath) {
    // Null counts as absent for an optional property but is a type fault for a required one. A
    // number fits "integer" when it is whole, so 5.0 passes and 5.5 does not; 1e30 passes as an
    // integer too and is then stopped by the maximum. Limits are ignored on values that are not
    // numbers, so "zero" passes a minimum of 1. An enum compares by value, which lets 1.0 match 1.
    const SchemaCase cases[] = {
        {R"({"type": "object", "required": ["model"]})", "{}", "$: missing required property 'model'"},
        {R"({"type": "object", "required": ["model"], "properties": {"model": {"type": "string"}}})",
         R"({"model": null})", "$.model: expected string, got null"},
        {R"({"type": "object", "properties": {"model": {"type": "string"}}})", R"({"model": null})", ""},
        {R"({"properties": {"n": {"type": "integer"}}})", R"({"n": 5})", ""},
        {R"({"properties": {"n": {"type": "integer"}}})", R"({"n": 5.0})", ""},
        {R"({"properties": {"n": {"type": "integer"}}})", R"({"n": 5.5})", "$.n: expected integer, got number"},
        {R"({"properties": {"n": {"type": "integer"}}})", R"({"n": true})", "$.n: expected integer, got boolean"},
        {R"({"properties": {"n": {"type": "number"}}})", R"({"n": 5})", ""},
        {R"({"properties": {"steps": {"type": "integer", "minimum": 1}}})", R"({"steps": 0})",
         "$.steps: value must be >= 1"},
        {R"({"properties": {"x": {"minimum": 0.5}}})", R"({"x": 0.25})", "$.x: value must be >= 0.5"},
        {R"({"properties": {"n": {"type": "integer", "minimum": 1, "maximum": 10}}})", R"({"n": 10})", ""},
        {R"({"properties": {"n": {"type": "integer", "minimum": 1, "maximum": 10}}})", R"({"n": 11})",
         "$.n: value must be <= 10"},
        {R"({"properties": {"n": {"type": "integer", "maximum": 10}}})", R"({"n": 1e30})", "$.n: value must be <= 10"},
        {R"({"properties": {"steps": {"minimum": 1}}})", R"({"steps": "zero"})", ""},
        {R"({"properties": {"confirm": {"enum": [true]}}})", R"({"confirm": false})",
         "$.confirm: value is not one of [true]"},
        {R"({"properties": {"k": {"enum": ["a", "b"]}}})", R"({"k": "c"})", R"($.k: value is not one of ["a","b"])"},
        {R"({"properties": {"k": {"enum": [1]}}})", R"({"k": 1.0})", ""},
        {R"({"type": "object", "properties": {}})", R"({"anything": [1, {"x": null}]})", ""},
        {R"({"properties": {"messages": {"type": "array", "items": {"properties": {"content": {"type": "string"}}}}}})",
         R"({"messages": [{"content": "a"}, {"content": []}]})", "$.messages[1].content: expected string, got array"},
        {R"({"properties": {"n": {"type": "float"}}})", R"({"n": 1})", "unsupported schema type 'float'"},
        {R"({"properties": {"p": 5}})", R"({"p": 1})", "$.p: schema must be an object"},
        {R"({"properties": {"p": 5}})", R"({"p": null})", ""},
        {R"({"properties": {"p": 5}})", "{}", ""},
        {R"({"type": 7})", "{}", "$: schema type must be a string"},
        {R"({"enum": "a"})", "{}", "$: schema enum must be an array"},
        {R"({"minimum": "1"})", "{}", "$: schema minimum must be numeric"},
        {R"({"maximum": null})", "{}", "$: schema maximum must be numeric"},
        {R"({"required": "a"})", "{}", "$: schema required must be an array"},
        {R"({"required": [1]})", "{}", "$: schema required entries must be strings"},
        {R"({"properties": []})", "{}", "$: schema properties must be an object"},
        {R"({"items": []})", "[1]", "$: schema items must be an object"},
        // "required" is read only on objects, "items" only on arrays.
        {R"({"required": ["a"], "items": {"type": "string"}})", R"("text")", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fault_of(json::parse(c.value), json::parse(c.schema)), c.fault) << c.schema << " vs " << c.value;
    }
}

// Wraps the arguments so that a test can see exactly what the handler was given. The default
// record lets the tests call it directly with the arguments alone.
json echo(const json& arguments, const CallRecord& = CallRecord::none()) { return {{"echo", arguments}}; }

// A valid descriptor whose named members are replaced (a null one removed).
json descriptor(const json& members) {
    json d = {{"name", "t"}, {"description", "A tool."}, {"inputSchema", {{"type", "object"}}}};
    for (const auto& [key, value] : members.items()) {
        // Null stands for removal, so this helper cannot build a descriptor that holds a null
        // member.
        if (value.is_null()) {
            d.erase(key);
        } else {
            // The member is replaced whole, not merged: passing an inputSchema with only
            // "properties" loses "type", which is what one of the refused cases relies on.
            d[key] = value;
        }
    }
    return d;
}

TEST(McpToolDescriptor, RefusesTheFirstBrokenRule) {
    // A missing name and an empty one share one message, as do a schema of the wrong type and one
    // with no type.
    const std::pair<json, const char*> cases[] = {
        {json::array(), "MCP tool descriptor must be an object"},
        {descriptor({{"name", nullptr}}), "MCP tool descriptor requires a non-empty string name"},
        {descriptor({{"name", ""}}), "MCP tool descriptor requires a non-empty string name"},
        {descriptor({{"description", 3}}), "MCP tool descriptor requires a non-empty string description"},
        {descriptor({{"inputSchema", {{"type", "array"}}}}),
         "MCP tool descriptor requires an object inputSchema with type=object"},
        {descriptor({{"inputSchema", {{"properties", json::object()}}}}),
         "MCP tool descriptor requires an object inputSchema with type=object"},
        {descriptor({{"annotations", true}}), "MCP tool annotations must be an object"},
    };
    for (const auto& [broken, message] : cases) {
        try {
            McpTool tool(broken, echo);
            // Reached only if the constructor did not throw; without it an accepted descriptor
            // would pass unnoticed.
            ADD_FAILURE() << "accepted " << broken.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message) << broken.dump();
        }
    }
    // The descriptor is valid here, so the empty handler alone causes the refusal.
    EXPECT_THROW(McpTool(descriptor({}), nullptr), std::invalid_argument);
    // What the checks do not look at is published as given.
    const json open = descriptor({{"_meta", 5}, {"annotations", {{"readOnlyHint", "maybe"}}}});
    // Neither a "_meta" that is a number nor a hint that is not a boolean is refused, and the
    // descriptor comes back equal to the one passed in.
    EXPECT_EQ(McpTool(open, echo).descriptor(), open);
}

TEST(McpToolInvoke, HandsOnlyArgumentsThatFitTheSchemaToTheHandler) {
    int runs = 0;
    // A single value in braces becomes an array of one, so "required" is ["confirm"] and "enum" is
    // [true], which is how the fault text prints it.
    const McpTool tool(
        descriptor(
            {{"name", "nimbari_delete_model"},
             {"inputSchema",
              {{"type", "object"}, {"required", {"confirm"}}, {"properties", {{"confirm", {{"enum", {true}}}}}}}}}),
        [&runs](const json& arguments, const CallRecord&) {
            ++runs;
            return echo(arguments);
        });
    try {
        tool.invoke({{"confirm", false}});
        ADD_FAILURE() << "the handler ran";
    } catch (const std::invalid_argument& e) {
        // invoke puts the tool's name in front of the bare fault that the schema check gives.
        EXPECT_STREQ(e.what(),
                     "Invalid arguments for MCP tool 'nimbari_delete_model': $.confirm: value is not one of [true]");
    }
    // The check comes before the handler, so refused arguments cause no side effect; for a delete
    // tool that is what makes "confirm" binding.
    EXPECT_EQ(runs, 0);
    // Nothing is added, converted or removed on the way.
    const json arguments = {{"confirm", true}, {"extra", {1, 2}}};
    // "extra" is not named in the schema and still reaches the handler, since unknown properties
    // pass the check.
    EXPECT_EQ(tool.invoke(arguments), echo(arguments));
    EXPECT_EQ(runs, 1);
}

}  // namespace
