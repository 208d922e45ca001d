/*
 * Recognises a model whose recipe marks it as a routing collection and refuses to route it. The
 * first router_dispatch looks the model up, turns a lookup failure into a warning and an empty
 * result, and hands the record to the second, which throws for a collection and gives nothing
 * otherwise. Neither changes the model name or the body.
 */
#include "server/routes/router/router_dispatch.h"

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/model_manager.h"
#include "server/router/router.h"
#include "server/utils/log.h"

namespace nimbo {

std::optional<ModelInfo> find_router_collection(const ServerContext& context, const std::string& model) {
    if (!context.model_manager || !context.model_manager->model_exists(model)) return std::nullopt;
    ModelInfo info = context.model_manager->get_model_info(model);
    if (!is_router_recipe(info.recipe)) return std::nullopt;
    return info;
}

std::optional<RoutingOutcome> router_dispatch(const ServerContext& context, std::string& model, bool trace,
                                              nlohmann::json& body) {
    if (model.empty()) return std::nullopt;
    std::optional<ModelInfo> collection;
    try {
        collection = find_router_collection(context, model);
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Router collection dispatch failed for '" << model << "': " << e.what();
        return std::nullopt;
    }
    // Stands outside the try, so the refusal reaches the caller and is not logged as a failed
    // lookup.
    return router_dispatch(context, model, trace, body, collection);
}

std::optional<RoutingOutcome> router_dispatch(const ServerContext&, std::string& model, bool, nlohmann::json&,
                                              const std::optional<ModelInfo>& collection) {
    if (!collection) return std::nullopt;
    throw UnsupportedOperationException("Routing through collection '" + model + "'");
}

}  // namespace nimbo
