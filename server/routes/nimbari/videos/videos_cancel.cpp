// POST videos/{id}/cancel: stops a queued or running video; its record stays
// and reports "canceled" once the job has stopped.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"
#include "server/routes/nimbari/videos/video_routes.h"

namespace nimbo {

namespace {

const RouteErrorDoc kNotCancellableError{ErrorKind::NotFound, "",
                                         "`id` names no video, a deleted one, or one that is not queued or running"};

RouteSpec videos_cancel_spec() {
    return video_id_route_spec({.id = "nimbari.videos_cancel",
                                .methods = {"POST"},
                                .paths = {"videos/{id}/cancel"},
                                .responses = {{ResponseFormat::Json, status_reply_schema("canceling")}},
                                .errors = {kNotCancellableError, kJobChangeNotSavedError}});
}

void handle_videos_cancel(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Only the id is taken here: requested_video_job would answer an unknown video with its own
    // 404 text, while this route gives one answer for both refusals.
    const std::string id = requested_video_id(request);
    // The lookup has to come first. It keeps the id of a job of another kind from reaching
    // interrupt, which would otherwise be asked to stop it.
    if (!find_video_job(*ctx, id) || !ctx->job_manager->interrupt(id))
        return write_plain_error(response, kNotCancellableError, "video not found or not cancellable");
    // The job may still be running at this point, so the reply says canceling, which is not one of
    // the states GET videos/{id} documents.
    write_status_reply(response, "canceling");
}

}  // namespace

RouteRecord make_videos_cancel_route() { return {.spec = videos_cancel_spec(), .handle = handle_videos_cancel}; }

}  // namespace nimbo
