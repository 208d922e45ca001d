#pragma once
// The OpenAI-style audio routes: transcriptions and speech, each under the
// four version prefixes.

#include <memory>

namespace nimbo {

class ApiRoute;
class RouteRegistry;
struct ServerContext;

std::unique_ptr<ApiRoute> make_audio_transcriptions_route(ServerContext* ctx);
std::unique_ptr<ApiRoute> make_audio_speech_route(ServerContext* ctx);

// Adds transcriptions, then speech.
void register_openai_audio_routes(RouteRegistry& registry, ServerContext* ctx);

}  // namespace nimbo
