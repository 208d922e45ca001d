#pragma once
// How a request naming a "collection.router" model reaches the candidate its
// routing policy picks. The policy evaluation comes with the routing
// subsystem; until it exists a routing collection is refused with an
// UnsupportedOperationException instead of being served by a model it did
// not choose.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_info.h"
#include "server/core/route_decision.h"
#include "server/server_context.h"

namespace nimbo {

// The model's record when it exists and its recipe is "collection.router";
// lookup failures propagate.
std::optional<ModelInfo> find_router_collection(const ServerContext& context, const std::string& model);

// Nothing (and no change) for an empty name or a model that is no routing
// collection; a failing lookup is logged as a warning and gives nothing.
// Otherwise rewrites `model` and the body's "model" to the chosen candidate.
std::optional<RoutingOutcome> router_dispatch(const ServerContext& context, std::string& model, bool trace,
                                              nlohmann::json& body);
// The same with the collection already looked up (none: nothing to route).
std::optional<RoutingOutcome> router_dispatch(const ServerContext& context, std::string& model, bool trace,
                                              nlohmann::json& body, const std::optional<ModelInfo>& collection);

}  // namespace nimbo
