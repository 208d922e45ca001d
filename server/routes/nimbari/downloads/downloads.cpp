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
    return RouteSpec{
        .id = "nimbari.downloads",
        .methods = {"GET"},
        .paths = {"downloads"},
        .summary = "List server-owned download jobs",
        .description =
            "Lists the server-owned download jobs that [`POST /v1/pull`](#post-v1pull) and [`POST "
            "/v1/install`](#post-v1install) start with `stream: true` and `subscribe: false`, so a client can "
            "restore its download state after a reload or reconnect.",
        .notes = {"Active, paused, cancelled and failed jobs stay listed until a client removes them with [`POST "
                  "/v1/downloads/control`](#post-v1downloadscontrol). Completed jobs stay listed for 30 seconds, "
                  "long enough for a client to see them finish."},
        .responses = {{ResponseFormat::Json, array_schema(download_job_schema())}},
        .examples = {RouteExample{.args = json::object(),
                                  .setup = {RouteExampleStep{.route = "nimbari.pull", .example = "job"}}}},
        .request_format = RequestFormat::Raw,
        .quiet_log = true};
}
}  // namespace

RouteRecord make_downloads_route() { return {.spec = downloads_spec(), .handle = handle_downloads}; }

}  // namespace nimbo
