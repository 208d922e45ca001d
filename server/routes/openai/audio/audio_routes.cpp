/*
 * Declares the two audio route makers itself, as audio_routes.h does not, and hands both to the
 * registry in one call.
 */
#include "server/routes/openai/audio/audio_routes.h"

#include "server/core/api_route.h"
#include "server/core/route_registry.h"

namespace nimbo {

RouteMaker make_audio_transcriptions_route, make_audio_speech_route;

void register_openai_audio_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(ctx, {make_audio_transcriptions_route, make_audio_speech_route});
}

}  // namespace nimbo
