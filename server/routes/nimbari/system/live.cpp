// GET /live: the process answers. Touches no model or backend, so a load
// balancer may poll it as often as it likes.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/system/system_routes.h"

namespace nimbo {

namespace {

void answer_live(ServerContext&, httplib::Response& response) { write_status_reply(response, "ok"); }

}  // namespace

RouteRecord make_live_route() {
    return monitoring_route(
        {.id = "nimbari.live",
         .paths = {"/live"},
         .prefixes = PathScope::Root,
         .summary = "Check server liveness for load balancers and orchestrators",
         .description =
             "Confirms the server process is up, for load balancers and orchestrators. Unlike [`GET "
             "/v1/health`](#get-v1health), it inspects no models or backends, so it is safe to poll at high frequency.",
         .responses = {{ResponseFormat::Json, status_reply_schema("ok")}},
         .examples = {RouteExample{.args = json::object()}}},
        answer_live);
}

}  // namespace nimbo
