#pragma once
// The load route group: POST load (a model made ready before its first
// request, with options it may save) and POST unload (one model or every one).

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds load, then unload.
void register_load_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
