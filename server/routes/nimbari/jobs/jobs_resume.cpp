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

    // `resuming` here has to match the word handle() writes. The setup step interrupts the
    // example's job after it is created, since a job that was neither paused nor interrupted would
    // give the example nothing to resume.
    RouteSpec spec() const override {
        return job_id_route_spec({.id = "nimbari.jobs_resume",
                                  .method = "POST",
                                  .path = "jobs/{id}/resume",
                                  .summary = "Resume a job",
                                  .description =
                                      "Continues a paused job at its next step, or re-runs an interrupted job's "
                                      "pending step after reloading the models the interrupt unloaded.",
                                  .response_schema = status_reply_schema("resuming"),
                                  .errors = {kJobNotResumableError, kJobsShuttingDownError},
                                  .setup_after_create = {RouteExampleStep{.route = "nimbari.jobs_interrupt"}}});
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        // A false result covers both an unknown id and a job in a state that can't be resumed,
        // which is why the message names both and a single error document serves them.
        if (!ctx->job_manager->resume(job_id_of(request))) {
            write_plain_error(response, kJobNotResumableError, "job not found or not resumable");
            return;
        }
        // Reports that the resume was accepted, not that the job has finished or even reached its
        // next step.
        write_status_reply(response, "resuming");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_resume_route(ServerContext* context) {
    return std::make_unique<JobsResumeRoute>(context);
}

}  // namespace nimbo
