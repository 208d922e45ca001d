#pragma once
// The descriptors of the MCP server's tools as rows: one builder turns a row
// into the JSON object that "tools/list" publishes, so every tool's
// descriptor has the same shape and the texts live in one table per kind.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo {

struct ToolArgument {
    std::string name{};
    std::string type{};                               // empty: any JSON value
    std::string description{};                        // empty: "Argument <name> for the <tool> tool."
    nlohmann::json extra = nlohmann::json::object();  // "enum", "minimum", "items", "pattern" ...
};

// The three behaviour hints clients read.
struct ToolHints {
    bool read_only = false;
    bool destructive = false;
    bool open_world = false;
};

struct ToolDescription {
    std::string name{};
    std::optional<ToolHints> hints{};  // none: no "annotations" member
    std::string description{};
    std::vector<std::string> required{};  // in order; empty: no "required" member
    std::vector<ToolArgument> arguments{};
    bool closed = false;  // "additionalProperties": false on the input schema
    std::string result_note{};
};

nlohmann::json build_tool_descriptor(const ToolDescription& tool);

// The twelve management tools, in the catalogue's order; each runs through
// the management tool executor under its own name.
std::vector<nlohmann::json> management_tool_descriptors();

}  // namespace nimbo
