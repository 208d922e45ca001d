#pragma once
// The routing routes under the four version prefixes: POST routing/validate,
// which tells what a routing policy decides for a prompt without registering
// the policy or sending the prompt to the chosen candidate.

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds the routing validate route.
void register_router_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
