// The fixed list of the MCP server's tools, in the order "tools/list"
// publishes them: the management tools, which run through the management
// tool executor, then the content tools, which call the server's services.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_descriptors.h"
#include "server/services/mcp/mcp_server.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

struct ContentTool {
    ToolDescription description;
    std::function<json(const McpServer&, const json&)> run;
};

std::vector<ContentTool> content_tools() {
    return {
        {{.name = "nimbari_list_models",
          .hints = ToolHints{.read_only = true},
          .description =
              "List models known to the Nimbari server. ALWAYS call this first if you don't already know the exact "
              "model name to use for chat/transcribe/image \u2014 passing a wrong name may trigger a multi-GB "
              "download. Returns a summary text block plus a JSON block with `{loaded, available, "
              "suggested_to_pull, recommended_chat_model}`.",
          .arguments = {{.name = "include_available",
                         .type = "boolean",
                         .description = "Include downloaded models in the `available` list."},
                        {.name = "include_suggested",
                         .type = "boolean",
                         .description = "Include suggested, not-yet-downloaded models in `suggested_to_pull`."}},
          .result_note = "Success returns two `text` content blocks: a human-readable summary, then a "
                         "JSON-stringified object with `loaded`, `available`, `suggested_to_pull`, and "
                         "`recommended_chat_model`."},
         tool_list_models},
        {{.name = "nimbari_docs",
          .description =
              "Read this server's own API reference. Call with no arguments to list the pages it ships, then pass "
              "`page` (an `id` from that list) to read one as markdown. The docs are bundled with the server, so "
              "they describe the version actually running and work offline. Use this before hand-writing requests "
              "against Nimbari endpoints.",
          .arguments = {{.name = "page",
                         .type = "string",
                         .description = "Optional. Page id from the listing, e.g. 'api/nimbari'. Omit to list."}},
          .result_note =
              "With `page`, success returns one `text` block containing the raw bundled Markdown page. With no "
              "arguments, success normally returns a summary `text` block followed by a JSON-stringified `pages` "
              "object containing `id`, `title`, and `bytes` for each page; if no bundled documentation is "
              "installed, it returns one explanatory `text` block instead. Unknown pages return `isError: true` "
              "with one explanatory `text` block. The same bundled documentation is also available through `GET "
              "/v1/docs`."},
         tool_docs},
    };
}

}  // namespace

std::vector<McpTool> McpServer::register_tools(McpServer& server) {
    std::vector<McpTool> tools;
    for (json& descriptor : management_tool_descriptors()) {
        const std::string name = descriptor["name"].get<std::string>();
        // The executor is read at call time: a server built without one
        // fails the call with the empty-callable error.
        tools.emplace_back(std::move(descriptor), [&server, name](const json& arguments) {
            return server.management_executor()(name, arguments);
        });
    }
    for (ContentTool& tool : content_tools()) {
        tools.emplace_back(
            build_tool_descriptor(tool.description),
            [&server, run = std::move(tool.run)](const json& arguments) { return run(server, arguments); });
    }
    return tools;
}

}  // namespace nimbo
