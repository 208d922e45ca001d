#include "server/routes/openai/model_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_openai_model_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_models_route(context));
    registry.add(make_models_id_files_route(context));
    registry.add(make_models_id_options_get_route(context));
    registry.add(make_models_id_options_post_route(context));
    registry.add(make_models_id_options_delete_route(context));
    registry.add(make_models_id_route(context));
}

}  // namespace nimbo
