// POST uninstall: removes a recipe's backend after unloading the models that
// run on it, or a cloud provider when `backend` is "cloud".

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/core/route_schemas.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/nimbari/backends/backend_routes.h"
#include "server/services/cloud_provider_changes.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Optional in the schema because a local uninstall has no use for it; uninstall_cloud_provider
// enforces its presence when the backend is `cloud`.
const RouteArg kUninstallProviderArg = body_arg("provider", kStringSchema, "The installed cloud provider to remove.");
const RouteErrorDoc kCloudWithoutProviderError{ErrorKind::InvalidRequest, "",
                                               "A cloud uninstall has no `provider`, or an empty one"};

// Missing members and members of another type both come back as an empty string, so a record with
// `"recipe": null` reads like one without a recipe and the callers need no type checks. A record
// that is not an object gives the same result, as find then returns end().
std::string member_text(const json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The success answer has two shapes, and a client tells them apart by `backend`: the cloud shape
// fixes it to `cloud` and adds the eviction count.
RouteSpec uninstall_spec() {
    return RouteSpec{
        .id = "nimbari.uninstall",
        .methods = {"POST"},
        .paths = {"uninstall"},
        .args = {kRecipeArg, kBackendArg, kUninstallProviderArg},
        .responses =
            {{ResponseFormat::Json,
              one_of_schema(
                  {local_backend_schema("A local backend removed."),
                   described(titled(object_schema(
                                        {{"status", described(const_schema("success"), "Always `success`.")},
                                         {"backend", described(const_schema("cloud"), "Always `cloud`.")},
                                         {"provider", described(kStringSchema, "The provider that was removed.")},
                                         {"models_evicted",
                                          described(kIntegerSchema, "Discovered models removed from the catalog.")}},
                                        {"status", "backend", "provider", "models_evicted"}),
                                    "Cloud provider"),
                             "A cloud provider removed.")})}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kCloudWithoutProviderError,
                   kProviderNotInstalledError, kLocalWithoutRecipeError, kUndefinedBackendError, kUnexpectedError}};
}

// Returns a snapshot by value, so unloading models while looping over it does not disturb the
// iteration. Without a router the array is empty, which is also why the loop bodies below can use
// ctx->router without testing it.
json loaded_models(ServerContext* ctx) {
    return ctx->router ? ctx->router->get_all_loaded_models_info() : json::array();
}

// Works in a fixed order: unload the provider's running models, remove the provider from the
// registry, then evict its models from the catalog. The unload loop comes first because it finds
// each model's provider through the model manager, which needs the catalog entries that eviction
// takes away.
void uninstall_cloud_provider(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string provider = json_string_or(request, kUninstallProviderArg, "");
    if (provider.empty()) {
        write_openai_error(response, kCloudWithoutProviderError, "Cloud uninstall requires 'provider' string field",
                           "invalid_request_error");
        return;
    }
    if (!ctx->cloud_providers) throw std::runtime_error("Cloud providers are not available");
    for (const json& record : loaded_models(ctx)) {
        // Models of recipes without the remote trait are passed over before the catalog lookup, so
        // a local model cannot be unloaded by a cloud uninstall.
        if (!backends::recipe_trait(member_text(record, "recipe"), &backends::RecipeDef::remote)) continue;
        const std::string name = member_text(record, "model_name");
        // Only a model whose catalog entry names exactly this provider is unloaded; models of
        // other providers keep running. Without a model manager no provider can be determined, so
        // nothing is unloaded.
        if (!ctx->model_manager || ctx->model_manager->get_model_info(name).cloud_provider != provider) continue;
        ctx->router->unload_model(name);
    }
    // The lambda reports through this flag, which stays false when the registry had no such
    // provider and decides between the success and error replies further down.
    bool removed = false;
    change_cloud_providers(*ctx, [&](CloudProviderRegistry& registry) { removed = registry.remove(provider); });
    // Eviction comes before the test of `removed`, so models still listed for a provider that is
    // no longer registered are cleared even though the request then gets the not-installed error.
    const size_t evicted = ctx->model_manager ? ctx->model_manager->evict_cloud_models(provider) : 0;
    if (!removed) {
        write_provider_not_installed_error(response, provider);
        return;
    }
    write_json_answer(
        response, 200,
        {{"status", "success"}, {"backend", "cloud"}, {"provider", provider}, {"models_evicted", evicted}});
}

// Validates everything first, then unloads the affected models, uninstalls, and finally drops the
// cached views. The two throws and any exception from the calls below are not caught here, so they
// leave the handler.
void uninstall_local(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string recipe = json_string_or(request, kRecipeArg, "");
    const std::string backend = json_string_or(request, kBackendArg, "");
    // The recipe is tested by hand because the argument is shared with the cloud form, which does
    // not use it.
    if (recipe.empty()) {
        write_plain_error(response, kLocalWithoutRecipeError, "A local backend requires 'recipe'");
        return;
    }
    if (!ctx->backend_manager) throw std::runtime_error("Backend installation is not available");
    // The name must be one the recipe defines before any model is unloaded for it.
    backends::require_defined_backend(recipe, backend);
    LOG_INFO("Server") << "Uninstalling backend: " << log::excerpt(recipe) << ":" << log::excerpt(backend);
    // The backend a loaded model uses is stored in its recipe options under a key made from the
    // recipe name: for `llamacpp` the key is `llamacpp_backend`.
    const std::string option = recipe + "_backend";
    for (const json& record : loaded_models(ctx)) {
        if (member_text(record, "recipe") != recipe) continue;
        std::string chosen;
        if (const auto options = record.find("recipe_options"); options != record.end() && options->is_object())
            chosen = member_text(*options, option.c_str());
        // A model with no recorded choice counts as a match, because it may be running on the
        // backend being removed. When removing `vulkan`, a model recorded with `cpu` is kept,
        // while one recorded with `vulkan` or with nothing is unloaded.
        if (!chosen.empty() && chosen != backend) continue;
        const std::string name = member_text(record, "model_name");
        LOG_INFO("Server") << "Unloading model " << log::excerpt(name) << " before uninstalling "
                           << log::excerpt(recipe) << ":" << log::excerpt(backend);
        ctx->router->unload_model(name);
    }
    // Must follow the unload loop, so that the matching models have been told to stop before their
    // backend is removed. The request's cancel handle is passed on to the uninstall.
    ctx->backend_manager->uninstall_backend(recipe, backend, request.call.cancel);
    // Both caches are invalidated after the removal; doing it earlier would let another request
    // refill them while the backend was still present.
    invalidate_system_info_cache();
    if (ctx->model_manager) ctx->model_manager->invalidate_cache(false);
    write_local_backend_success(response, recipe, backend);
}

// The comparison is exact, so `Cloud` or a missing backend goes to the local branch, where the
// recipe and backend checks deal with it.
void handle_uninstall(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (json_string_or(request, kBackendArg, "") == "cloud") {
        uninstall_cloud_provider(ctx, request, response);
    } else {
        uninstall_local(ctx, request, response);
    }
}

}  // namespace

RouteRecord make_uninstall_route() {
    return {.spec = uninstall_spec(), .handle = handle_uninstall, .failure = kPlainErrorReply};
}

}  // namespace nimbo
