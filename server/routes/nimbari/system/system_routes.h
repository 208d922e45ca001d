#pragma once
// The system route group, in its fixed order: the documentation pages (GET
// docs, an index of the Markdown pages shipped in resources/docs, and GET
// docs/{page}, one page as text/markdown), then GET system-info. The other
// system routes (live, metrics, health, stats, system-stats) join it here in
// their places.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class BackendManager;
class RouteRegistry;

// Adds the routes of the system group, in their fixed order.
void register_system_routes(RouteRegistry& registry, ServerContext* ctx);

// The "nimbari.docs" and "nimbari.docs_page" routes.
std::unique_ptr<ApiRoute> make_docs_route(ServerContext* ctx);
std::unique_ptr<ApiRoute> make_docs_page_route(ServerContext* ctx);
std::unique_ptr<ApiRoute> make_system_info_route(ServerContext* context);

// Adds each recipe backend's release members and, for an installed one, the
// devices its runtime lists. `manager` may be null.
void enrich_recipes(BackendManager* manager, nlohmann::json& recipes);

// Drive figures of the volume holding the path (or its nearest existing
// ancestor): {"path", "used_bytes", "total_bytes", "free_bytes"}, or the
// same with nulls and an "error" when it cannot be measured.
nlohmann::json get_model_storage_stats(const std::string& path);

}  // namespace nimbo
