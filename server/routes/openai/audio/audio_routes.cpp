#include "server/routes/openai/audio/audio_routes.h"

#include "server/core/api_route.h"
#include "server/core/route_registry.h"

namespace nimbo {

void register_openai_audio_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add(make_audio_transcriptions_route(ctx));
    registry.add(make_audio_speech_route(ctx));
}

}  // namespace nimbo
