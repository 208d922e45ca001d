/*
 * Gathers the makers of the Ollama-style routes and hands them, with the shared server context, to
 * the registry in one call.
 */
#include "server/routes/ollama/ollama_routes.h"

#include "server/core/route_registry.h"
#include "server/routes/ollama/unsupported.h"

namespace nimbo {

// RouteMaker is a function type, so these are declarations of functions defined elsewhere. A new
// route needs its declaration and a place in the list below.
RouteMaker make_ollama_chat_route, make_ollama_generate_route, make_ollama_tags_route, make_ollama_show_route,
    make_ollama_delete_route, make_ollama_pull_route, make_ollama_embed_route, make_ollama_embeddings_route,
    make_ollama_ps_route, make_ollama_version_route;

void register_ollama_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(
        context, {make_ollama_chat_route, make_ollama_generate_route, make_ollama_tags_route, make_ollama_show_route,
                  make_ollama_delete_route, make_ollama_pull_route, make_ollama_embed_route,
                  make_ollama_embeddings_route, make_ollama_ps_route, make_ollama_version_route,
                  make_ollama_create_route, make_ollama_copy_route, make_ollama_push_route, make_ollama_blobs_route});
}

}  // namespace nimbo
