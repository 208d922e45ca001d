// GET jobs: a summary of every job, newest first.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

// Does no sorting or filtering of its own: the newest-first order has to come from the job
// manager's list_json(). The request parameter is unnamed because nothing in it affects the
// answer.
void handle_jobs_list(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    // Wraps the list under a `jobs` key, so clients get an object and not a bare array.
    write_ordered_json(response, 200, jobs::ojson{{"jobs", ctx->job_manager->list_json()}});
}

RouteSpec jobs_list_spec() {
    return RouteSpec{.id = "nimbari.jobs_list",
                     .methods = {"GET"},
                     .paths = {"jobs"},
                     .experimental = true,
                     .responses = {{ResponseFormat::Json, job_list_schema()}},
                     .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_jobs_list_route() { return {.spec = jobs_list_spec(), .handle = handle_jobs_list}; }

}  // namespace nimbo
