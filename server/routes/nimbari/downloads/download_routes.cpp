/*
 * Declares the two download route makers through a function type and hands them to the registry
 * with the server context.
 */
#include "server/routes/nimbari/downloads/download_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_downloads_route, make_downloads_control_route;

void register_download_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_downloads_route, make_downloads_control_route});
}

}  // namespace nimbo
