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
    return monitoring_route({.id = "nimbari.live",
                             .methods = {"GET"},
                             .paths = {"/live"},
                             .prefixes = PathScope::Root,
                             .responses = {{ResponseFormat::Json, status_reply_schema("ok")}}},
                            answer_live);
}

}  // namespace nimbo
