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

std::unique_ptr<ApiRoute> make_ollama_chat_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_generate_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_tags_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_show_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_delete_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_pull_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_embed_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_embeddings_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_ps_route(ServerContext* context);
std::unique_ptr<ApiRoute> make_ollama_version_route(ServerContext* context);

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
