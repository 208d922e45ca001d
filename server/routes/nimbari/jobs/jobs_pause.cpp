// POST jobs/{id}/pause: a queued job pauses at once, a running one after its
// current step.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

class JobsPauseRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    // The reply schema and the handler must name the same status word: `pausing` appears here and
    // again in handle(), so a change to one needs the other.
    RouteSpec spec() const override {
        return job_id_route_spec(
            {.id = "nimbari.jobs_pause",
             .method = "POST",
             .path = "jobs/{id}/pause",
             .summary = "Pause a job",
             .description = "Stops a job after its current step and releases the model slot, so queued requests "
                            "run. A queued job pauses at once. Models the job loaded stay loaded for the resume.",
             .response_schema = status_reply_schema("pausing"),
             .errors = {kJobNotActiveError}});
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        // pause() returns false without telling an unknown id from a job that is past pausing, so
        // one helper answers both cases.
        if (!ctx->job_manager->pause(job_id_of(request))) {
            write_job_not_found_or_not(response, "pausable");
            return;
        }
        // The word is `pausing` even for a queued job that has already paused, because the handler
        // can't tell from a true result which of the two happened.
        write_status_reply(response, "pausing");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_pause_route(ServerContext* context) {
    return std::make_unique<JobsPauseRoute>(context);
}

}  // namespace nimbo
