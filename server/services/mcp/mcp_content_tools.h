#pragma once
// The content tools of the MCP server that call the server's services in
// process rather than its routes. Each takes the arguments object that
// passed its descriptor's schema and returns a tool result; a failure it
// throws becomes an error result.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class McpServer;

// The loaded, downloaded and suggested models and the model to chat with:
// a summary text block, then the listing as compact JSON. Never an error result.
nlohmann::json tool_list_models(const McpServer& server, const nlohmann::json& arguments);

// The shipped API documentation pages: their list without "page", else the
// page's Markdown text; an unknown page is an error result.
nlohmann::json tool_docs(const McpServer& server, const nlohmann::json& arguments);
// tool_docs over the pages of one directory.
nlohmann::json docs_tool_result(const std::string& docs_dir, const nlohmann::json& arguments);

}  // namespace nimbo
