#include "server/routes/nimbari/models/model_management_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_model_management_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_check_updates_route(context));
    registry.add(make_register_route(context));
    registry.add(make_pull_route(context));
    registry.add(make_pull_variants_route(context));
    registry.add(make_registry_search_route(context));
    registry.add(make_delete_route(context));
}

}  // namespace nimbo
