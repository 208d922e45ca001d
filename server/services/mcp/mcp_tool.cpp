/*
 * Checks a tool's descriptor once, at construction, and a call's arguments against its inputSchema
 * on each invoke. validate_against_schema and validate_object_members call each other to walk
 * nested values, carrying a path such as "$.tags[2]" that names the spot in the error. The first
 * fault ends the walk with std::invalid_argument, whether it lies in the value or in the schema
 * itself. The handler runs only after the whole walk has passed.
 */
#include "server/services/mcp/mcp_tool.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "server/core/schema_checks.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// Throws on each call, so the code after a failed test may rely on the tested condition, such as
// iterating an array once is_array() has held.
void fail(const std::string& path, const std::string& fault) { throw std::invalid_argument(path + ": " + fault); }

// Tests run in a fixed order and stop at the first broken rule. Later code leans on them: the
// constructor reads "name" as a string and invoke() reads "inputSchema" without looking again.
void check_descriptor(const json& descriptor, const ToolHandler& handler) {
    if (!descriptor.is_object()) throw std::invalid_argument("MCP tool descriptor must be an object");
    const auto text_member = [&descriptor](const char* key) {
        const auto it = descriptor.find(key);
        return it != descriptor.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    };
    if (!text_member("name")) throw std::invalid_argument("MCP tool descriptor requires a non-empty string name");
    if (!text_member("description")) {
        throw std::invalid_argument("MCP tool descriptor requires a non-empty string description");
    }
    const auto schema = descriptor.find("inputSchema");
    // A "type" that is no string throws the JSON library's type error here.
    if (schema == descriptor.end() || !schema->is_object() || schema->value("type", std::string()) != "object") {
        throw std::invalid_argument("MCP tool descriptor requires an object inputSchema with type=object");
    }
    // The member may be absent, but a null one is refused, since null is not an object.
    if (const auto it = descriptor.find("annotations"); it != descriptor.end() && !it->is_object()) {
        throw std::invalid_argument("MCP tool annotations must be an object");
    }
    // An empty std::function would otherwise surface only at the first call, as
    // std::bad_function_call.
    if (!handler) throw std::invalid_argument("MCP tool requires a handler");
}

// Gives false for a missing or non-array "required".
bool listed_as_required(const json& schema, const std::string& name) {
    const auto it = schema.find("required");
    return it != schema.end() && it->is_array() && std::find(it->begin(), it->end(), json(name)) != it->end();
}

// Expects value to be an object. Members that "properties" does not name are accepted without a
// check.
void validate_object_members(const json& value, const json& schema, const std::string& path) {
    if (const auto it = schema.find("required"); it != schema.end()) {
        if (!it->is_array()) fail(path, "schema required must be an array");
        for (const json& entry : *it) {
            if (!entry.is_string()) fail(path, "schema required entries must be strings");
            const std::string& name = entry.get_ref<const std::string&>();
            // Presence alone counts here: a required member sent as null passes this test and
            // meets its own schema below.
            if (!value.contains(name)) fail(path, "missing required property '" + name + "'");
        }
    }
    const auto properties = schema.find("properties");
    if (properties == schema.end()) return;
    if (!properties->is_object()) fail(path, "schema properties must be an object");
    // With {"language": null} and a string schema, an optional "language" is skipped, while a
    // required one fails as "$.language: expected string, got null".
    for (const auto& [name, property] : properties->items()) {
        const auto member = value.find(name);
        if (member == value.end()) continue;
        // An optional argument may be sent as null.
        if (member->is_null() && !listed_as_required(schema, name)) continue;
        validate_against_schema(*member, property, path + "." + name);
    }
}

}  // namespace

McpTool::McpTool(json descriptor, ToolHandler handler)
    : descriptor_(std::move(descriptor)), handler_(std::move(handler)) {
    // Works on the members, because the parameters have already been moved from.
    check_descriptor(descriptor_, handler_);
    name_ = descriptor_["name"].get<std::string>();
}

json McpTool::invoke(const json& arguments, const CallRecord& call) const {
    try {
        // The const operator[] needs the key to exist, which the constructor's check guarantees.
        validate_against_schema(arguments, descriptor_["inputSchema"], "$");
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("Invalid arguments for MCP tool '" + name_ + "': " + e.what());
    }
    // Stays outside the try block, so an std::invalid_argument from the handler itself is not
    // relabelled as bad arguments.
    return handler_(arguments, call);
}

// An unknown type name is a fault of the schema and throws, where false would blame the value.
bool matches_schema_type(const json& value, const std::string& type) {
    static constexpr std::array<const char*, 7> kTypes = {"object", "array",   "string", "boolean",
                                                          "number", "integer", "null"};
    if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
        throw std::invalid_argument("unsupported schema type '" + type + "'");
    }
    return json_matches_type(value, type);
}

// An absent keyword sets no limit, so the schema {} accepts every value.
void validate_against_schema(const json& value, const json& schema, const std::string& path) {
    if (!schema.is_object()) fail(path, "schema must be an object");
    if (const auto it = schema.find("type"); it != schema.end()) {
        if (!it->is_string()) fail(path, "schema type must be a string");
        const std::string& type = it->get_ref<const std::string&>();
        if (!matches_schema_type(value, type)) fail(path, "expected " + type + ", got " + value.type_name());
    }
    if (const auto it = schema.find("enum"); it != schema.end()) {
        if (!it->is_array()) fail(path, "schema enum must be an array");
        // JSON equality compares numbers across kinds, so the enum [1, 2] accepts 1.0.
        if (std::find(it->begin(), it->end(), value) == it->end()) fail(path, "value is not one of " + it->dump());
    }
    if (const auto it = schema.find("minimum"); it != schema.end()) {
        if (!it->is_number()) fail(path, "schema minimum must be numeric");
        // Bounds are inclusive and compared as double, which rounds integers beyond 2^53. A value
        // that is no number passes, unless "type" has already refused it.
        if (value.is_number() && value.get<double>() < it->get<double>()) fail(path, "value must be >= " + it->dump());
    }
    if (const auto it = schema.find("maximum"); it != schema.end()) {
        if (!it->is_number()) fail(path, "schema maximum must be numeric");
        if (value.is_number() && value.get<double>() > it->get<double>()) fail(path, "value must be <= " + it->dump());
    }
    // Chosen by the value's own kind, so "properties" and "items" are enforced even where the
    // schema gives no "type".
    if (value.is_object()) validate_object_members(value, schema, path);
    if (value.is_array()) {
        if (const auto items = schema.find("items"); items != schema.end()) {
            if (!items->is_object()) fail(path, "schema items must be an object");
            for (std::size_t i = 0; i < value.size(); ++i) {
                validate_against_schema(value[i], *items, path + "[" + std::to_string(i) + "]");
            }
        }
    }
}

json make_text_content(const std::string& text) { return {{"text", text}, {"type", "text"}}; }

json make_error_result(const std::string& text) {
    return {{"content", json::array({make_text_content(text)})}, {"isError", true}};
}

}  // namespace nimbo
