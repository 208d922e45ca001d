/*
 * Mounts the model routes in one call, from maker functions declared here and defined beside their
 * handlers; the list's order is the mount order.
 */
#include "server/routes/openai/model_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

// These are function declarations, not variables: `RouteMaker` is a function type, so a maker
// missing elsewhere shows up only at link time.
RouteMaker make_models_route, make_models_id_files_route, make_models_id_options_get_route,
    make_models_id_options_post_route, make_models_id_options_delete_route, make_models_id_route;

void register_openai_model_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context,
                     {make_models_route, make_models_id_files_route, make_models_id_options_get_route,
                      make_models_id_options_post_route, make_models_id_options_delete_route, make_models_id_route});
}

}  // namespace nimbo
