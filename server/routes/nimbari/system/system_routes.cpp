#include "server/routes/nimbari/system/system_routes.h"

#include <httplib.h>

#include "server/core/route_registry.h"

namespace nimbo {

RouteSpec monitoring_route_spec(std::string id, std::string path) {
    return RouteSpec{.id = std::move(id),
                     .methods = {"GET"},
                     .paths = {std::move(path)},
                     .notes = {kHeadNote},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw,
                     .quiet_log = true};
}

bool answered_head(const RouteRequest& request, httplib::Response& response) {
    if (request.request->method != "HEAD") return false;
    response.status = 200;
    return true;
}

void register_system_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add(make_live_route(ctx));
    registry.add(make_metrics_route(ctx));
    registry.add(make_health_route(ctx));
    registry.add(make_docs_route(ctx));
    registry.add(make_docs_page_route(ctx));
    registry.add(make_stats_route(ctx));
    registry.add(make_system_stats_route(ctx));
    registry.add(make_system_info_route(ctx));
}

}  // namespace nimbo
