/*
 * Declares the makers of three routes and hands them to the registry, together with the server
 * context, in one call.
 */
#include "server/routes/nimbari/inference/inference_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_classify_route, make_audio_generations_route, make_generations_3d_route;

void register_inference_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_classify_route, make_audio_generations_route, make_generations_3d_route});
}

}  // namespace nimbo
