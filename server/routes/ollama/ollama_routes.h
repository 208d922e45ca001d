#pragma once
// The Ollama-style routes under /api/ (chat, generate, embed, embeddings,
// tags, ps, show, version, pull, delete, and the operations answered 501) and
// their registration.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;
struct ModelInfo;

// The capabilities /api/show reports for a model, from its labels and recipe:
// ["decision"] (and "vision") for a SystemOne decision model; otherwise the
// kind ("completion", "embedding", "image" or "speech", or none), then
// "tools", "vision", "audio" (llama.cpp "chat-transcription" models) and
// "thinking" as its labels say.
nlohmann::json ollama_capabilities(const ModelInfo& model);

// Adds the fourteen routes in this order: chat, generate, tags, show, delete,
// pull, embed, embeddings, ps, version, create, copy, push, blobs.
void register_ollama_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
