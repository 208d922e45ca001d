// POST jobs/{id}/resume: a paused or interrupted job queued again at its
// cursor step.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_error.h"
#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

class JobsResumeRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        RouteSpec s =
            job_id_route_spec("nimbari.jobs_resume", "POST", "jobs/{id}/resume", "Resume a job",
                              "Continues a paused job at its next step, or re-runs an interrupted job's "
                              "pending step after reloading the models the interrupt unloaded.",
                              status_reply_schema("resuming"), {kJobNotResumableError, kJobsShuttingDownError});
        s.examples.front().setup.push_back(RouteExampleStep{.route = "nimbari.jobs_interrupt"});
        return s;
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        try {
            if (!ctx->job_manager->resume(job_id_of(request))) {
                write_plain_error(response, kJobNotResumableError, "job not found or not resumable");
                return;
            }
        } catch (const jobs::JobError& e) {
            write_plain_error(response, kJobsShuttingDownError, e.what());
            return;
        }
        write_status_reply(response, "resuming");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_resume_route(ServerContext* context) {
    return std::make_unique<JobsResumeRoute>(context);
}

}  // namespace nimbo
