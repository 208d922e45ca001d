/*
 * Answers a documentation call in MCP text content: the text of one page when `page` names it,
 * otherwise a listing of the ids a client can ask for next. tool_docs supplies the bundled docs
 * directory, and docs_tool_result does the work on whatever directory it is handed. An unknown
 * page comes back as a result with isError set, not as an exception.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "server/services/api_docs.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_tool.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

json text_result(std::vector<std::string> texts, bool error) {
    json content = json::array();
    for (const std::string& text : texts) content.push_back(make_text_content(text));
    return {{"content", std::move(content)}, {"isError", error}};
}

}  // namespace

json docs_tool_result(const std::string& docs_dir, const json& arguments) {
    // A null page passes the schema check and fails here, as no string.
    const std::string page = arguments.value("page", std::string());
    // An empty string counts as no page, so {"page": ""} lists the pages just as {} does.
    if (!page.empty()) {
        std::string text;
        if (read_api_doc(docs_dir, page, text)) return text_result({text}, false);
        return text_result({"Unknown documentation page: " + page +
                            ". Call nimbari_docs with no arguments to list what this server ships."},
                           true);
    }
    json pages = json::array();
    for (const ApiDoc& doc : list_api_docs(docs_dir)) {
        pages.push_back({{"id", doc.id}, {"title", doc.title}, {"bytes", doc.bytes}});
    }
    if (pages.empty()) return text_result({"This server has no bundled documentation installed."}, false);
    const json listing = {{"pages", pages}};
    // The sentence is for reading and the JSON for parsing; the replace handler keeps a title with
    // invalid UTF-8 from making dump throw.
    return text_result({std::string("Nimbari Server ") + NIMBO_VERSION + " ships " + std::to_string(pages.size()) +
                            " documentation pages. Call nimbari_docs again with `page` set to one of the listed ids "
                            "to read it.",
                        listing.dump(-1, ' ', false, json::error_handler_t::replace)},
                       false);
}

json tool_docs(const McpServer&, const json& arguments) {
    return docs_tool_result(utils::get_resource_path("resources/docs"), arguments);
}

}  // namespace nimbo
