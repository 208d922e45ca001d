// DELETE jobs/{id}: removes a job at once, stopping it first when it runs.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

// Keeps no state of its own: the inherited constructor takes the server context, and the job
// manager is reached through it for each request.
class JobsDeleteRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return job_id_route_spec({.id = "nimbari.jobs_delete",
                                  .method = "DELETE",
                                  .path = "jobs/{id}",
                                  .summary = "Delete a job",
                                  .description =
                                      "Removes a job at once, even a running one, which is interrupted. The models a "
                                      "running or paused job loaded are unloaded in the background; a finished job's "
                                      "models stay loaded.",
                                  .response_schema = status_reply_schema("deleted"),
                                  .errors = {kJobNotFoundError}});
    }

    // The manager's result picks the answer. False means that the id names no job, which includes
    // the "" that job_id_of gives for a missing id.
    void handle(RouteRequest& request, httplib::Response& response) override {
        if (!ctx->job_manager->remove(job_id_of(request))) {
            write_unknown_job(response);
            // Without this return the success reply below would be written over the refusal.
            return;
        }
        // The word must equal the one given to status_reply_schema in spec(), or the reply would
        // no longer match its description.
        write_status_reply(response, "deleted");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_delete_route(ServerContext* context) {
    return std::make_unique<JobsDeleteRoute>(context);
}

}  // namespace nimbo
