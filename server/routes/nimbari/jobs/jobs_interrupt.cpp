// POST jobs/{id}/interrupt: cancels a queued or running job's current step.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

// Describes the route in spec() and serves it in handle(). The two are tied by the word
// "interrupting", which stands in the reply schema and in the reply itself, so change both
// together.
class JobsInterruptRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return job_id_route_spec({.id = "nimbari.jobs_interrupt",
                                  .method = "POST",
                                  .path = "jobs/{id}/interrupt",
                                  .summary = "Interrupt a job",
                                  .description =
                                      "Cancels a job's current step now, aborting an in-flight load or chat. The step "
                                      "returns to pending, so resuming re-runs it, and the models the job loaded are "
                                      "unloaded.",
                                  .response_schema = status_reply_schema("interrupting"),
                                  .errors = {kJobNotActiveError}});
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        // False stands for an unknown id as well as for a job that is neither queued nor running,
        // so the refusal has to be worded for both cases.
        if (!ctx->job_manager->interrupt(job_id_of(request))) {
            write_job_not_found_or_not(response, "interruptible");
            return;
        }
        // Reached when the manager has accepted the request. The word tells the client that the
        // interruption is under way, not that the job has already stopped.
        write_status_reply(response, "interrupting");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_interrupt_route(ServerContext* context) {
    return std::make_unique<JobsInterruptRoute>(context);
}

}  // namespace nimbo
