// GET /internal/model-sources: the compiled descriptor of every remote
// registry and model catalog the server knows.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

// Describes a row for clients and builds none. Each property is named twice, once with its
// description and once in the closing list of required keys, so a field added to only one of them
// is either undocumented or documented as optional. Text that doesn't apply, such as the scheme of
// a registry named by a plain URL, is sent as an empty string and not left out.
const json kRegistryRowSchema = object_schema(
    {{"token", described(kStringSchema, "The canonical name, as `source` and a checkpoint URL spell it.")},
     {"aliases", described(kStringArraySchema, "Every name a request may send, the token among them.")},
     {"display_name", described(kStringSchema, "The name shown to people.")},
     {"title", described(kStringSchema, "The heading of its documentation section.")},
     {"summary", described(kStringSchema, "One line on the registry.")},
     {"notes", described(kStringArraySchema, "Further remarks.")},
     {"example", described(kStringSchema, "A checkpoint shown in the docs.")},
     {"endpoint_default", described(kStringSchema,
                                    "The download host without an environment override; empty where files come only "
                                    "through the host's API.")},
     {"scheme",
      described(kStringSchema, "Its checkpoint URL scheme, such as `hf://`; empty when a plain URL names it.")},
     {"cache_dir_prefix", described(kStringSchema, "The prefix of its repositories' folders in the model-hub cache.")},
     {"default_revision", described(kStringSchema, "The revision a checkpoint without one means.")},
     {"revision_semantics", described(kStringSchema, "What a revision names.")},
     {"staleness_basis", described(kStringSchema, "What an update check compares.")},
     {"download_protocol", described(kStringSchema, "How files are fetched.")},
     {"search", described(kBooleanSchema, "Whether the registry search route answers for it.")},
     {"env", described(array_schema(object_schema(
                           {{"name", kStringSchema}, {"purpose", kStringSchema}, {"required", kBooleanSchema}},
                           {"name", "purpose", "required"})),
                       "Its environment variables.")}},
    {"token", "aliases", "display_name", "title", "summary", "notes", "example", "endpoint_default", "scheme",
     "cache_dir_prefix", "default_revision", "revision_semantics", "staleness_basis", "download_protocol", "search",
     "env"});

// Follows the same pattern as the registry row: every property is also required. Rows flagged as
// host_specific can differ between two machines running the same server, so a client shouldn't
// carry them over from one to the other.
const json kCatalogRowSchema = object_schema(
    {{"id",
      described(kStringSchema, "The `model_catalogs` entry's name, or a fixed one such as `server_models.json`.")},
     {"title", described(kStringSchema, "The heading of its documentation section.")},
     {"summary", described(kStringSchema, "One line on the catalog.")},
     {"notes", described(kStringArraySchema, "Further remarks.")},
     {"example", described(kStringSchema, "An example row or setting.")},
     {"required", described(kBooleanSchema, "Whether a model set missing this catalog is invalid.")},
     {"config_key",
      described(kStringSchema, "The setting that configures it: `model_catalogs`, `extra_models_dir` or empty.")},
     {"host_specific", described(kBooleanSchema, "Whether its rows depend on this machine.")}},
    {"id", "title", "summary", "notes", "example", "required", "config_key", "host_specific"});

// Must stay below the two row schemas. Constants in one source file are initialized from top to
// bottom, so moving this one above them would copy rows that aren't built yet. The tokens follow
// the order of the registries, which lets a client pair the two lists by position: the token at
// index 1 belongs to the registry at index 1.
const json kModelSourcesSchema = object_schema(
    {{"registries", described(array_schema(kRegistryRowSchema), "Each remote registry the server can download from.")},
     {"catalogs", described(array_schema(kCatalogRowSchema), "Each model catalog the server reads.")},
     {"source_tokens", described(kStringArraySchema, "Every registry token, in the order of `registries`.")},
     {"local_origin_tokens",
      described(kStringArraySchema, "Tokens naming an origin without a registry, such as `local_upload`.")},
     {"pull_source_values", described(kStringArraySchema, "Every value the pull route accepts for `source`.")}},
    {"registries", "catalogs", "source_tokens", "local_origin_tokens", "pull_source_values"});

// The route takes no arguments and lists no errors of its own, so the specification has neither
// member. The answer depends on the server alone and not on the request.
RouteSpec model_sources_spec() {
    return RouteSpec{.id = "internal.model_sources",
                     .methods = {"GET"},
                     .paths = {"model-sources"},
                     .prefixes = PathScope::Internal,
                     .responses = {{ResponseFormat::Json, kModelSourcesSchema}},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw,
                     .quiet_log = true};
}

// Sends the manager's documents unchanged. Nothing is caught here and the route record sets no
// failure reply, so an exception passes to whoever called the handler.
void handle_model_sources(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
    // The keys come straight from the manager, and nothing here compares them with
    // kModelSourcesSchema. A field renamed in registry_documents has to be renamed in the schemas
    // above too.
    const json documents = ctx->model_manager->registry_documents();
    // Set only after the documents are in hand, so a failed lookup leaves the response as it was.
    response.status = 200;
    // Indented by two spaces for reading by people. Text that isn't valid UTF-8 gets replacement
    // characters, so a single bad string can't make the whole answer fail.
    response.set_content(documents.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

RouteRecord make_model_sources_route() { return {.spec = model_sources_spec(), .handle = handle_model_sources}; }

}  // namespace nimbo
