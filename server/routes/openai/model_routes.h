#pragma once
// The OpenAI-style model routes: the model list, one model, one model's
// files, and the three routes of a model's saved options. Plain routes: none
// of them loads a model.

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds the six routes; "models/{id}" last, since its id pattern also matches
// the files and options paths and handlers are tried in mount order.
void register_openai_model_routes(RouteRegistry& registry, ServerContext* context);

// A boolean argument's value; false when absent.
inline bool bool_arg(const RouteRequest& request, const RouteArg& arg) {
    const nlohmann::json& value = request.get(arg);
    return value.is_boolean() && value.get<bool>();
}

// A text argument's value; empty when absent.
inline std::string text_arg(const RouteRequest& request, const RouteArg& arg) {
    const nlohmann::json& value = request.get(arg);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace nimbo
