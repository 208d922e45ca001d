// GET docs and GET docs/{page}: the API reference pages shipped beside the
// executable, so that a client reads the documentation of the running version.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/error_bodies.h"
#include "server/core/route_request.h"
#include "server/core/route_schemas.h"
#include "server/front/byte_range.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/services/api_docs.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

// Serves an index of the bundled Markdown pages and the single pages it points to. handle_docs
// lists what lies under docs_dir() and gives each page a url built from the path it was asked
// under, which leads the client to handle_docs_page. There the id is resolved in the same
// directory: a page larger than kFileAnswerHeldBytes goes out from an open file, any other is read
// into memory, and a failed read ends in a plain 404. Neither handler uses the server context or
// keeps state between requests.
const RouteArg kDocsPageArg = path_arg("page", kIdSchema,
                                       "The `id` from the [`GET /v1/docs`](#get-v1docs) index, which mirrors the "
                                       "page's path on the documentation website. The `.md` suffix is optional.",
                                       {.required = true});
// Used by both the route spec and handle_docs_page, so the documented error and the one written
// stay the same.
const RouteErrorDoc kDocsPageNotFoundError{ErrorKind::NotFound, "", "`page` names no bundled page"};

std::string docs_dir() { return utils::get_resource_path("resources/docs"); }

// Has to be kept in step by hand with the object handle_docs builds. That handler writes these
// members on every answer, so they are all listed as required.
json docs_index_schema() {
    return object_schema(
        {{"version", described(kStringSchema, "Nimbari Server version the pages describe.")},
         {"format", described(const_schema("text/markdown"), "The media type of every listed page.")},
         {"docs",
          described(
              array_schema(object_schema(
                  {{"id", described(kStringSchema, "Page id, mirroring the page's path on the documentation website.")},
                   {"title", described(kStringSchema, "The page's title.")},
                   {"url", described(kStringSchema,
                                     "Where to read the page. Clients follow it rather than building URLs, so a "
                                     "release can add pages without breaking them.")},
                   {"bytes", described(kIntegerSchema, "The page's size in bytes.")}},
                  {"id", "title", "url", "bytes"})),
              "The bundled pages.")}},
        {"version", "format", "docs"});
}

void handle_docs(ServerContext*, RouteRequest& request, httplib::Response& response) {
    // For "/api/v1/docs", 12 characters less the 5 of "/docs" leave "/api/v1", so a page with id
    // "guide" gets the url "/api/v1/docs/guide".
    const std::string& path = request.request->path;
    // The prefix the index was asked under: /api/v1/docs lists /api/v1/docs/<id>.
    const std::string prefix = path.substr(0, path.size() - std::string("/docs").size());
    // Starts as an array so that an empty listing is sent as [] and not as null.
    json docs = json::array();
    for (const ApiDoc& doc : list_api_docs(docs_dir())) {
        docs.push_back(
            {{"id", doc.id}, {"title", doc.title}, {"url", prefix + "/docs/" + doc.id}, {"bytes", doc.bytes}});
    }
    const json index = {{"version", NIMBO_VERSION}, {"format", "text/markdown"}, {"docs", std::move(docs)}};
    response.status = 200;
    response.set_content(index.dump(2), "application/json");
}

void handle_docs_page(ServerContext*, RouteRequest& request, httplib::Response& response) {
    const json& page = request.get(kDocsPageArg);
    // A value that is not a string becomes the empty id, since get<std::string>() would throw on
    // it.
    const std::string id = page.is_string() ? page.get<std::string>() : std::string();
    // A large page goes out from its file in pieces as the client takes them.
    std::error_code ec;
    // If this fails, path stays empty below, the file branch is skipped and read_api_doc decides
    // the answer.
    const std::filesystem::path base = std::filesystem::weakly_canonical(utils::utf8_to_path(docs_dir()), ec);
    if (const std::filesystem::path path = ec ? std::filesystem::path() : resolve_api_doc_path(base, id);
        !path.empty()) {
        struct stat info {};
        // A file that cannot be opened, or whose size is exactly the limit or less, falls through
        // to the in-memory read, so the not-found answer is written in one place.
        if (utils::UniqueFd file = utils::open_regular_file(path, info);
            file && static_cast<uint64_t>(info.st_size) > kFileAnswerHeldBytes) {
            // The descriptor moves into a shared pointer because the body is still being sent
            // after this scope ends; a plain local would close the file too early.
            return answer_file(requested_range(*request.request),
                               std::make_shared<const utils::UniqueFd>(std::move(file)),
                               static_cast<uint64_t>(info.st_size), "text/markdown", response, request.call.client);
        }
    }
    std::string content;
    if (!read_api_doc(docs_dir(), id, content)) {
        write_plain_error(response, kDocsPageNotFoundError, "Documentation page not found");
        return;
    }
    response.status = 200;
    response.set_content(content, "text/markdown");
}

RouteSpec docs_spec() {
    return RouteSpec{.id = "nimbari.docs",
                     .methods = {"GET"},
                     .paths = {"docs"},
                     .responses = {{ResponseFormat::Json, docs_index_schema()}},
                     .request_format = RequestFormat::Raw};
}

}  // namespace

RouteRecord make_docs_route() { return {.spec = docs_spec(), .handle = handle_docs}; }

RouteSpec docs_page_spec() {
    // Designated initializers must follow the order in which RouteSpec declares its members, so a
    // new one has to go in at its declared place.
    return RouteSpec{.id = "nimbari.docs_page",
                     .methods = {"GET"},
                     .paths = {"docs/{page}"},
                     .args = {kDocsPageArg},
                     .responses = {{ResponseFormat::Text, nullptr}},
                     .errors = {kDocsPageNotFoundError},
                     .request_format = RequestFormat::Raw};
}

RouteRecord make_docs_page_route() { return {.spec = docs_page_spec(), .handle = handle_docs_page}; }

}  // namespace nimbo
