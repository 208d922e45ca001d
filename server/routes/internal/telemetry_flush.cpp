// POST /internal/telemetry/flush: answers once every queued trace span has
// been offered to the collector.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/internal/internal_routes.h"
#include "server/telemetry/metrics_worker.h"

namespace nimbo {

namespace {

void handle_telemetry_flush(ServerContext*, RouteRequest&, httplib::Response& response) {
    // The flush reports what it sent and dropped; the answer is the same either way.
    telemetry::flush_telemetry();
    write_status_reply(response, "flushed");
}

RouteSpec telemetry_flush_spec() {
    return RouteSpec{.id = "internal.telemetry_flush",
                     .methods = {"POST"},
                     .paths = {"telemetry/flush"},
                     .prefixes = PathScope::Internal,
                     .responses = {{ResponseFormat::Json, status_reply_schema("flushed")}},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_telemetry_flush_route() { return {.spec = telemetry_flush_spec(), .handle = handle_telemetry_flush}; }

}  // namespace nimbo
