#pragma once
// The OpenAI-style audio routes: transcriptions and speech, each under the
// four version prefixes.

#include <memory>

namespace nimbo {

class RouteRegistry;
struct ServerContext;

// Adds transcriptions, then speech.
void register_openai_audio_routes(RouteRegistry& registry, ServerContext* ctx);

}  // namespace nimbo
