#pragma once
// The routes that reach what only llama.cpp servers offer, under the four
// version prefixes: rerank (three paths), the SystemOne decision route,
// slots, slot actions and tokenize.

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds rerank, SystemOne, slots, slot actions and tokenize, in this order.
void register_llamacpp_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
