// GET jobs/{id}: a job's whole record, steps and context included.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/recipes/argument_redaction.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

void handle_jobs_get(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    std::optional<jobs::JobRecord> job = ctx->job_manager->get(job_id_of(request));
    if (!job) {
        write_unknown_job(response);
        return;
    }
    // A load step's arguments may hold a secret flag's value, which no answer shows.
    for (jobs::JobStep& step : job->steps) step.params = redact_recipe_options(step.params);
    // The media account is the job manager's own bookkeeping; the inputs go out as the text they are held as.
    response.status = 200;
    response.set_content(jobs::job_json_text(*job, false), "application/json");
}

RouteSpec jobs_get_spec() {
    return job_id_route_spec({.id = "nimbari.jobs_get",
                              .methods = {"GET"},
                              .paths = {"jobs/{id}"},
                              .response_schema = job_schema(),
                              .errors = {kJobNotFoundError}});
}
}  // namespace

RouteRecord make_jobs_get_route() { return {.spec = jobs_get_spec(), .handle = handle_jobs_get}; }

}  // namespace nimbo
