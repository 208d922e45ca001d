// GET jobs/{id}: a job's whole record, steps and context included.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

class JobsGetRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return job_id_route_spec({.id = "nimbari.jobs_get",
                                  .method = "GET",
                                  .path = "jobs/{id}",
                                  .summary = "Read a job",
                                  .description = "Returns a job's full record: its status, the state of each step, and "
                                                 "the context the steps have written.",
                                  .response_schema = job_schema(),
                                  .errors = {kJobNotFoundError}});
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        const std::optional<jobs::JobRecord> job = ctx->job_manager->get(job_id_of(request));
        if (!job) {
            write_unknown_job(response);
            return;
        }
        // The media account is the job manager's own bookkeeping; the inputs go out as the text they are held as.
        response.status = 200;
        response.set_content(jobs::job_json_text(*job, false), "application/json");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_get_route(ServerContext* context) {
    return std::make_unique<JobsGetRoute>(context);
}

}  // namespace nimbo
