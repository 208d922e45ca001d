#include "server/routes/nimbari/load/load_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_load_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_load_route(context));
    registry.add(make_unload_route(context));
}

}  // namespace nimbo
