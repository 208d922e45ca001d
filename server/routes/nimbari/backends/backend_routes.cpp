#include "server/routes/nimbari/backends/backend_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteFactory make_install_route, make_install_dry_run_route, make_uninstall_route, make_cloud_auth_route,
    make_cloud_auth_provider_route;

void register_backend_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_install_route, make_install_dry_run_route, make_uninstall_route,
                               make_cloud_auth_route, make_cloud_auth_provider_route});
}

}  // namespace nimbo
