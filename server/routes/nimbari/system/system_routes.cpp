/*
 * Registers the system routes in one call and wraps the polled ones, so that each supplies only a
 * description and a function that writes its GET answer. The wrapper puts the shared settings on
 * the description and stores both in a route record, whose handler deals with HEAD itself before
 * the answer function can run.
 */
#include "server/routes/nimbari/system/system_routes.h"

#include <httplib.h>

#include "server/core/route_registry.h"

namespace nimbo {

RouteSpec monitoring_route_spec(RouteSpec spec) {
    // Overwrites whatever the given record holds in these three fields.
    spec.error_format = ErrorFormat::Plain;
    spec.request_format = RequestFormat::Raw;
    spec.quiet_log = true;
    return spec;
}

RouteRecord monitoring_route(RouteSpec spec, MonitoringAnswer answer, FailureReply failure) {
    return {
        .spec = monitoring_route_spec(std::move(spec)),
        .handle =
            [answer](ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
                // The context is dereferenced only when the request is not HEAD.
                if (!answered_head(request, response)) answer(*ctx, response);
            },
        .failure = failure,
    };
}

bool answered_head(const RouteRequest& request, httplib::Response& response) {
    if (request.request->method != "HEAD") return false;
    response.status = 200;
    return true;
}

RouteMaker make_live_route, make_metrics_route, make_health_route, make_docs_route, make_docs_page_route,
    make_stats_route, make_system_stats_route, make_system_info_route;

void register_system_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(ctx, {make_live_route, make_metrics_route, make_health_route, make_docs_route,
                           make_docs_page_route, make_stats_route, make_system_stats_route, make_system_info_route});
}

}  // namespace nimbo
