// GET /internal/model-sources: the compiled descriptor of every remote
// registry and model catalog the server knows.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

const char* const kModelSourcesSchema = R"({
  "type": "object",
  "required": ["registries", "catalogs", "source_tokens", "local_origin_tokens", "pull_source_values"],
  "properties": {
    "registries": {"type": "array", "description": "Each remote registry the server can download from.", "items": {
      "type": "object",
      "required": ["token", "aliases", "display_name", "title", "summary", "notes", "example", "endpoint_default",
                   "scheme", "cache_dir_prefix", "default_revision", "revision_semantics", "staleness_basis",
                   "download_protocol", "search", "env"],
      "properties": {
        "token": {"type": "string", "description": "The canonical name, as `source` and a checkpoint URL spell it."},
        "aliases": {"type": "array", "items": {"type": "string"}, "description": "Every name a request may send, the token among them."},
        "display_name": {"type": "string", "description": "The name shown to people."},
        "title": {"type": "string", "description": "The heading of its documentation section."},
        "summary": {"type": "string", "description": "One line on the registry."},
        "notes": {"type": "array", "items": {"type": "string"}, "description": "Further remarks."},
        "example": {"type": "string", "description": "A checkpoint shown in the docs."},
        "endpoint_default": {"type": "string", "description": "The download host without an environment override; empty where files come only through the host's API."},
        "scheme": {"type": "string", "description": "Its checkpoint URL scheme, such as `hf://`; empty when a plain URL names it."},
        "cache_dir_prefix": {"type": "string", "description": "The prefix of its repositories' folders in the model-hub cache."},
        "default_revision": {"type": "string", "description": "The revision a checkpoint without one means."},
        "revision_semantics": {"type": "string", "description": "What a revision names."},
        "staleness_basis": {"type": "string", "description": "What an update check compares."},
        "download_protocol": {"type": "string", "description": "How files are fetched."},
        "search": {"type": "boolean", "description": "Whether the registry search route answers for it."},
        "env": {"type": "array", "description": "Its environment variables.", "items": {
          "type": "object", "required": ["name", "purpose", "required"],
          "properties": {"name": {"type": "string"}, "purpose": {"type": "string"}, "required": {"type": "boolean"}}}}}}},
    "catalogs": {"type": "array", "description": "Each model catalog the server reads.", "items": {
      "type": "object",
      "required": ["id", "title", "summary", "notes", "example", "required", "config_key", "host_specific"],
      "properties": {
        "id": {"type": "string", "description": "The `model_catalogs` entry's name, or a fixed one such as `server_models.json`."},
        "title": {"type": "string", "description": "The heading of its documentation section."},
        "summary": {"type": "string", "description": "One line on the catalog."},
        "notes": {"type": "array", "items": {"type": "string"}, "description": "Further remarks."},
        "example": {"type": "string", "description": "An example row or setting."},
        "required": {"type": "boolean", "description": "Whether a model set missing this catalog is invalid."},
        "config_key": {"type": "string", "description": "The setting that configures it: `model_catalogs`, `extra_models_dir` or empty."},
        "host_specific": {"type": "boolean", "description": "Whether its rows depend on this machine."}}}},
    "source_tokens": {"type": "array", "items": {"type": "string"}, "description": "Every registry token, in the order of `registries`."},
    "local_origin_tokens": {"type": "array", "items": {"type": "string"}, "description": "Tokens naming an origin without a registry, such as `local_upload`."},
    "pull_source_values": {"type": "array", "items": {"type": "string"}, "description": "Every value the pull route accepts for `source`."}}})";

class ModelSourcesRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return RouteSpec{
            .id = "internal.model_sources",
            .methods = {"GET"},
            .paths = {"model-sources"},
            .prefixes = PathScope::Internal,
            .summary = "List every model source's descriptor",
            .description =
                "Returns each remote registry's and each model catalog's compiled descriptor: its token, aliases, "
                "documentation text, credential environment variables, cache layout and endpoint defaults.",
            .notes =
                {"The documentation generator of the model-source pages copies its tables from this response, so every "
                 "token, endpoint and environment variable a committed page names is one the answering server has.",
                 "A catalog answers `host_specific: true` when its rows depend on this machine: a configured "
                 "`model_catalogs` entry, the models an installed backend reports, and a cloud provider's listing. The "
                 "generator writes no such row to a committed page, so the page stays the same on every machine even "
                 "though this response is not."},
            .responses = {{ResponseFormat::Json, json::parse(kModelSourcesSchema)}},
            .examples = {RouteExample{.args = json::object()}},
            .error_format = ErrorFormat::Plain,
            .request_format = RequestFormat::Raw,
            .quiet_log = true};
    }

    void handle(RouteRequest&, httplib::Response& response) override {
        if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
        const json documents = ctx->model_manager->registry_documents();
        response.status = 200;
        response.set_content(documents.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_model_sources_route(ServerContext* ctx) {
    return std::make_unique<ModelSourcesRoute>(ctx);
}

}  // namespace nimbo
