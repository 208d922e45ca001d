// GET /internal/aliases: every alias with its target, whether the target is
// downloaded and its recipe.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

// All four keys are required, so a row must carry each of them even when its target can't be
// looked up. The handler meets this by starting every row with fallback values.
const json kAliasRowSchema = object_schema(
    {{"alias", described(kStringSchema, "The alias name.")},
     {"target", described(kStringSchema, "Model or alias the alias points to.")},
     {"downloaded", described(kBooleanSchema, "Whether the target model is downloaded.")},
     {"recipe",
      described(kStringSchema, "The target model's recipe; `llamacpp` when the target is not in the registry.")}},
    {"alias", "target", "downloaded", "recipe"});

RouteSpec aliases_list_spec() {
    return RouteSpec{
        .id = "internal.aliases_list",
        .methods = {"GET"},
        .paths = {"aliases"},
        .prefixes = PathScope::Internal,
        .responses = {{ResponseFormat::Json, object_schema({{"aliases", described(array_schema(kAliasRowSchema),
                                                                                  "Each alias with its target.")}},
                                                           {"aliases"})}},
        .errors = {kAliasInternalError},
        .error_format = ErrorFormat::Plain,
        .request_format = RequestFormat::Raw};
}

// Builds one row per alias and lets errors outside the row lookups escape to alias_handler, which
// turns them into the error answer.
json answer_aliases_list(ServerContext* ctx, RouteRequest&, httplib::Response&) {
    if (!ctx->model_manager) throw std::runtime_error("The alias manager is not initialized");
    ModelManager& models = *ctx->model_manager;
    // Starting from an explicit array matters when there are no aliases: the answer is then an
    // empty list, where a default json value would give null.
    json entries = json::array();
    for (const auto& [alias, target] : models.list_aliases()) {
        // These fallbacks stand for a target that isn't known and are overwritten below only as
        // far as the lookups succeed.
        json entry = {{"alias", alias}, {"target", target}, {"downloaded", false}, {"recipe", "llamacpp"}};
        // The try block covers a single row, so one failing target costs only its own details and
        // the remaining aliases are still listed.
        try {
            if (models.model_exists(target)) {
                // Both lookups below take the resolved name, while the row keeps the target as the
                // alias stores it.
                const std::string scoped = models.resolve_model_name(target);
                // Each result is stored as soon as it is known. If this call gives true and the
                // recipe lookup then throws, the row says downloaded true with recipe "llamacpp".
                entry["downloaded"] = models.is_model_downloaded(scoped);
                entry["recipe"] = models.get_model_info(scoped).recipe;
            }
        } catch (const std::exception&) {
            // A target that vanished meanwhile keeps what was found.
        }
        entries.push_back(std::move(entry));
    }
    return {{"aliases", entries}};
}

}  // namespace

RouteRecord make_aliases_list_route() {
    return {.spec = aliases_list_spec(), .handle = alias_handler(answer_aliases_list)};
}

}  // namespace nimbo
