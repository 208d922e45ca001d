/*
 * Adds the five llama.cpp routes to the registry; RouteMaker is a function type, so one line
 * declares all five makers, defined elsewhere.
 */
#include "server/routes/llamacpp/llamacpp_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_rerank_route, make_systemone_route, make_slots_route, make_slots_action_route, make_tokenize_route;

void register_llamacpp_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_rerank_route, make_systemone_route, make_slots_route, make_slots_action_route,
                               make_tokenize_route});
}

}  // namespace nimbo
