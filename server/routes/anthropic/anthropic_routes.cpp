/*
 * Adds the messages route to the registry it is given, bound to the server context.
 */
#include "server/routes/anthropic/anthropic_routes.h"

#include "server/core/api_route.h"
#include "server/core/route_registry.h"

namespace nimbo {

void register_anthropic_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add(make_messages_route(), ctx);
}

}  // namespace nimbo
