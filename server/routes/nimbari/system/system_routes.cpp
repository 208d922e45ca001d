#include "server/routes/nimbari/system/system_routes.h"

#include <httplib.h>

#include "server/core/route_registry.h"

namespace nimbo {

RouteSpec monitoring_route_spec(RouteSpec spec) {
    spec.methods = {"GET"};
    spec.notes.insert(spec.notes.begin(), kHeadNote);
    spec.error_format = ErrorFormat::Plain;
    spec.request_format = RequestFormat::Raw;
    spec.quiet_log = true;
    return spec;
}

namespace {

class MonitoringRoute final : public ApiRoute {
public:
    MonitoringRoute(ServerContext* context, RouteSpec spec, MonitoringAnswer answer, FailureReply failure)
        : ApiRoute(context, failure), spec_(monitoring_route_spec(std::move(spec))), answer_(answer) {}

    RouteSpec spec() const override { return spec_; }

    void handle(RouteRequest& request, httplib::Response& response) override {
        if (!answered_head(request, response)) answer_(*ctx, response);
    }

private:
    const RouteSpec spec_;
    const MonitoringAnswer answer_;
};

}  // namespace

std::unique_ptr<ApiRoute> make_monitoring_route(ServerContext* ctx, RouteSpec spec, MonitoringAnswer answer,
                                                FailureReply failure) {
    return std::make_unique<MonitoringRoute>(ctx, std::move(spec), answer, failure);
}

bool answered_head(const RouteRequest& request, httplib::Response& response) {
    if (request.request->method != "HEAD") return false;
    response.status = 200;
    return true;
}

RouteMaker make_docs_route, make_docs_page_route, make_system_info_route;
RouteFactory make_live_route, make_metrics_route, make_health_route, make_stats_route, make_system_stats_route;

void register_system_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(ctx, {make_live_route, make_metrics_route, make_health_route, make_docs_route,
                           make_docs_page_route, make_stats_route, make_system_stats_route, make_system_info_route});
}

}  // namespace nimbo
