#pragma once
// The model management route group: check-updates, register, pull
// (blocking, as a job or as a progress stream), pull variants, registry
// search and delete.

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

RouteRecord make_check_updates_route();

// Adds the group's routes in their listed order: check-updates, register,
// pull, pull variants, registry search, delete.
void register_model_management_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
