/*
 * Hands six route makers to the registry in one list. The header declares the check-updates maker
 * and the other five are declared here, so a new route needs a declaration and a list entry.
 */
#include "server/routes/nimbari/models/model_management_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_register_route, make_pull_route, make_pull_variants_route, make_registry_search_route,
    make_delete_route;

void register_model_management_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_check_updates_route, make_register_route, make_pull_route, make_pull_variants_route,
                               make_registry_search_route, make_delete_route});
}

}  // namespace nimbo
