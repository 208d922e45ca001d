#pragma once
// The server's own system routes. So far the documentation pages: GET docs
// (an index of the Markdown pages shipped in resources/docs) and GET
// docs/{page} (one page as text/markdown).

#include <memory>

namespace nimbo {

class ApiRoute;
class RouteRegistry;
struct ServerContext;

// Adds the routes of the system group, in their fixed order.
void register_system_routes(RouteRegistry& registry, ServerContext* ctx);

// The "nimbari.docs" and "nimbari.docs_page" routes.
std::unique_ptr<ApiRoute> make_docs_route(ServerContext* ctx);
std::unique_ptr<ApiRoute> make_docs_page_route(ServerContext* ctx);

}  // namespace nimbo
