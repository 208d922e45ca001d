#include "server/routes/llamacpp/llamacpp_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_llamacpp_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_rerank_route(context));
    registry.add(make_systemone_route(context));
    registry.add(make_slots_route(context));
    registry.add(make_slots_action_route(context));
    registry.add(make_tokenize_route(context));
}

}  // namespace nimbo
