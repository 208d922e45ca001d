#include "server/routes/ollama/ollama_routes.h"

#include "server/core/route_registry.h"
#include "server/routes/ollama/unsupported.h"

namespace nimbo {

void register_ollama_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_ollama_chat_route(context));
    registry.add(make_ollama_generate_route(context));
    registry.add(make_ollama_tags_route(context));
    registry.add(make_ollama_show_route(context));
    registry.add(make_ollama_delete_route(context));
    registry.add(make_ollama_pull_route(context));
    registry.add(make_ollama_embed_route(context));
    registry.add(make_ollama_embeddings_route(context));
    registry.add(make_ollama_ps_route(context));
    registry.add(make_ollama_version_route(context));
    registry.add(make_ollama_create_route(context));
    registry.add(make_ollama_copy_route(context));
    registry.add(make_ollama_push_route(context));
    registry.add(make_ollama_blobs_route(context));
}

}  // namespace nimbo
