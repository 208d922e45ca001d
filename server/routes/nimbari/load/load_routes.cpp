/*
 * Declares the load and unload route makers, which are defined beside their handlers, and adds
 * both to the registry.
 */
#include "server/routes/nimbari/load/load_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_load_route, make_unload_route;

void register_load_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_load_route, make_unload_route});
}

}  // namespace nimbo
