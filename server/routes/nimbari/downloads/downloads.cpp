// GET downloads: the server-owned download jobs, so a client can restore
// its download state after a reload or reconnect.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/downloads/download_routes.h"
#include "server/services/download_manager.h"

namespace nimbo {

namespace {

void handle_downloads(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    write_json_answer(response, 200, ctx->download_manager ? ctx->download_manager->list_jobs() : json::array());
}

RouteSpec downloads_spec() {
    return RouteSpec{.id = "nimbari.downloads",
                     .methods = {"GET"},
                     .paths = {"downloads"},
                     .responses = {{ResponseFormat::Json, array_schema(download_job_schema())}},
                     .request_format = RequestFormat::Raw,
                     .quiet_log = true};
}
}  // namespace

RouteRecord make_downloads_route() { return {.spec = downloads_spec(), .handle = handle_downloads}; }

}  // namespace nimbo
