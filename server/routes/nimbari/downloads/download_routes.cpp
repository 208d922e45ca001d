#include "server/routes/nimbari/downloads/download_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_download_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_downloads_route(context));
    registry.add(make_downloads_control_route(context));
}

}  // namespace nimbo
