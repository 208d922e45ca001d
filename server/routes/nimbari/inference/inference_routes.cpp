#include "server/routes/nimbari/inference/inference_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_inference_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_classify_route(context));
    registry.add(make_audio_generations_route(context));
    registry.add(make_generations_3d_route(context));
}

}  // namespace nimbo
