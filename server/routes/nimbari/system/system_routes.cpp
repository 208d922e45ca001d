#include "server/routes/nimbari/system/system_routes.h"

#include "server/core/route_registry.h"

namespace nimbo {

void register_system_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add(make_docs_route(ctx));
    registry.add(make_docs_page_route(ctx));
    registry.add(make_system_info_route(ctx));
}

}  // namespace nimbo
