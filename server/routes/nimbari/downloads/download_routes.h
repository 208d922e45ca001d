#pragma once
// The download job route group: list the server-owned download jobs, and
// pause, cancel or remove one.

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds GET downloads, then POST downloads/control.
void register_download_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
