/*
 * Finds the job behind a video id for the routes that take one, and holds the argument, error and
 * 404 answer they share. The id is read from the request, the job manager's record is tested for
 * its single step, and only then is it rendered to JSON, stripped and tested once more. A handler
 * that gets nothing from requested_video_job has to return at once, because the 404 is already
 * written.
 */
#include "server/routes/nimbari/videos/video_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/services/job_ops/job_media_io.h"
#include "server/services/video_store.h"

namespace nimbo {

const RouteArg kVideoIdArg =
    path_arg("id", kStringSchema, "Video id, from [`POST /v1/videos`](#post-v1videos).", {.required = true});

const RouteErrorDoc kVideoNotFoundError{ErrorKind::NotFound, "", "`id` names no video, or a deleted one"};

RouteMaker make_videos_create_route, make_videos_get_route, make_videos_content_route, make_videos_cancel_route;

void register_video_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_videos_create_route, make_videos_get_route, make_videos_content_route,
                               make_videos_cancel_route});
}

std::optional<nlohmann::json> find_video_job(const ServerContext& context, const std::string& id) {
    const std::optional<jobs::JobRecord> job = context.job_manager->get(id);
    // Another job is not read as a document at all: its inputs may be large.
    if (!job || job->steps.size() != 1 || job->steps.front().op != "generate_video") return std::nullopt;
    jobs::ojson rendered = jobs::job_to_json(*job);
    // Erased before the conversion, so no caller of this function sees the account.
    rendered.erase("media_extract_bytes");
    nlohmann::json plain = jobs::to_plain(rendered);
    // A lone generate_video step is not enough: the rendered document has to pass this test as
    // well.
    if (!is_video_job(plain)) return std::nullopt;
    return plain;
}

RouteSpec video_id_route_spec(RouteSpec spec) {
    spec.experimental = true;
    // Replaces any arguments in the given record, so a route cannot add its own through it.
    spec.args = {kVideoIdArg};
    spec.error_format = ErrorFormat::Plain;
    spec.request_format = RequestFormat::Raw;
    return spec;
}

void write_unknown_video(httplib::Response& response) {
    write_plain_error(response, kVideoNotFoundError, "unknown video");
}

std::string requested_video_id(const RouteRequest& request) {
    const nlohmann::json& id = request.get(kVideoIdArg);
    return id.is_string() ? id.get<std::string>() : std::string();
}

std::optional<nlohmann::json> requested_video_job(const ServerContext& context, const RouteRequest& request,
                                                  httplib::Response& response) {
    std::optional<nlohmann::json> job = find_video_job(context, requested_video_id(request));
    if (!job) write_unknown_video(response);
    return job;
}

}  // namespace nimbo
