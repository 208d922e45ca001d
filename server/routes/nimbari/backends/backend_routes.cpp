#include "server/routes/nimbari/backends/backend_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_backend_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_install_route(context));
    registry.add(make_install_dry_run_route(context));
    registry.add(make_uninstall_route(context));
    registry.add(make_cloud_auth_route(context));
    registry.add(make_cloud_auth_provider_route(context));
}

}  // namespace nimbo
