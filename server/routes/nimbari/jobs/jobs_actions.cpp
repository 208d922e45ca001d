// POST jobs/{id}/pause, interrupt and resume, and DELETE jobs/{id}: one call
// on the job manager each, answered {"status": word}, or the refusal of a job
// that is missing or in the wrong state.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

// What an action route differs in: its description (the reply schema aside),
// the manager's call, the message of its refusal, which is answered with the
// first of the described errors, and the word of its reply.
struct JobAction {
    JobIdRoute doc;
    bool (jobs::JobManager::*act)(const std::string& id);
    std::string refusal;
    std::string reply;
};

RouteRecord job_action_route(JobAction action) {
    JobIdRoute doc = action.doc;
    doc.errors.push_back(kJobChangeNotSavedError);
    doc.response_schema = status_reply_schema(action.reply);
    return {
        .spec = job_id_route_spec(std::move(doc)),
        .handle =
            [action = std::move(action)](ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
                jobs::JobManager& manager = *ctx->job_manager;
                if (!(manager.*action.act)(job_id_of(request))) {
                    write_plain_error(response, action.doc.errors.front(), action.refusal);
                    return;
                }
                write_status_reply(response, action.reply);
            },
    };
}

}  // namespace

// The records are built when a route is made, after the error records they copy.
RouteRecord make_jobs_pause_route() {
    return job_action_route(JobAction{.doc = {.id = "nimbari.jobs_pause",
                                              .methods = {"POST"},
                                              .paths = {"jobs/{id}/pause"},
                                              .errors = {kJobNotActiveError}},
                                      .act = &jobs::JobManager::pause,
                                      .refusal = "job not found or not pausable",
                                      .reply = "pausing"});
}
RouteRecord make_jobs_interrupt_route() {
    return job_action_route(JobAction{.doc = {.id = "nimbari.jobs_interrupt",
                                              .methods = {"POST"},
                                              .paths = {"jobs/{id}/interrupt"},
                                              .errors = {kJobNotActiveError}},
                                      .act = &jobs::JobManager::interrupt,
                                      .refusal = "job not found or not interruptible",
                                      .reply = "interrupting"});
}
RouteRecord make_jobs_resume_route() {
    return job_action_route(JobAction{.doc = {.id = "nimbari.jobs_resume",
                                              .methods = {"POST"},
                                              .paths = {"jobs/{id}/resume"},
                                              .errors = {kJobNotResumableError, kJobsShuttingDownError}},
                                      .act = &jobs::JobManager::resume,
                                      .refusal = "job not found or not resumable",
                                      .reply = "resuming"});
}
RouteRecord make_jobs_delete_route() {
    return job_action_route(JobAction{.doc = {.id = "nimbari.jobs_delete",
                                              .methods = {"DELETE"},
                                              .paths = {"jobs/{id}"},
                                              .errors = {kJobNotFoundError}},
                                      .act = &jobs::JobManager::remove,
                                      .refusal = "unknown job",
                                      .reply = "deleted"});
}

}  // namespace nimbo
