#pragma once
// One tool of the MCP server: the descriptor that "tools/list" publishes as
// given, checked when the tool is made, and the handler that "tools/call"
// runs once the call's arguments fit the descriptor's "inputSchema". Of JSON
// Schema the check enforces "type", "enum", "minimum", "required",
// "properties" and "items"; every other keyword is published, not enforced.
// A tool never changes after construction, so threads share it freely.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"

namespace nimbo {

// Takes the validated arguments object and the record of the call (its
// cancellation), returns the tool result; may throw, and the MCP server
// turns the failure into an error result.
using ToolHandler = std::function<nlohmann::json(const nlohmann::json& arguments, const CallRecord& call)>;

class McpTool {
public:
    // Throws std::invalid_argument naming the first rule the descriptor or
    // the handler breaks.
    McpTool(nlohmann::json descriptor, ToolHandler handler);

    const std::string& name() const { return name_; }
    const nlohmann::json& descriptor() const { return descriptor_; }

    // Checks the arguments against "inputSchema" (a fault throws
    // std::invalid_argument "Invalid arguments for MCP tool '<name>': <fault>")
    // and returns the handler's result for them, unchanged.
    nlohmann::json invoke(const nlohmann::json& arguments, const CallRecord& call = CallRecord::none()) const;

private:
    nlohmann::json descriptor_;
    std::string name_;
    ToolHandler handler_;
};

// Throws std::invalid_argument "<path>: <fault>" for the first fault found;
// the path grows by ".member" and "[index]" as the check descends.
void validate_against_schema(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path);

// Whether the value is of the schema type name; an integral float counts as
// "integer". Throws std::invalid_argument for a name outside the seven.
bool matches_schema_type(const nlohmann::json& value, const std::string& type);

// {"text": text, "type": "text"}.
nlohmann::json make_text_content(const std::string& text);
// A tool call's failure as its client reads it: {"content": [the text as
// one text block], "isError": true}.
nlohmann::json make_error_result(const std::string& text);

}  // namespace nimbo
