// POST videos: starts a video from a text prompt as a one-step job and
// answers at once with its handle; the clip is fetched later. Before the job
// is queued, the clips no job refers to any more are removed.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/jobs/job_error.h"
#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/videos/video_routes.h"
#include "server/services/job_ops/job_media_io.h"
#include "server/services/video_store.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteErrorDoc kStoreFullError{ErrorKind::LimitReached, "",
                                    "All 50 jobs in the store are still active or resumable"};
const RouteErrorDoc kShuttingDownError{ErrorKind::ShuttingDown, "", "The server is shutting down"};

// created_at is missing from the closing list of names because the handler adds it only when the
// new job can be read back.
json response_schema() {
    return object_schema(
        {{"id", described(kStringSchema, "The video's id.")},
         {"status", described(enum_schema({"queued", "running"}), "The job's state: `queued` or `running`.")},
         {"model", described(kStringSchema, "The model generating the video.")},
         {"created_at", described(kStringSchema, "When the job was created, as an ISO 8601 UTC time.")}},
        {"id", "status", "model"});
}

// Built from scratch and not through video_id_route_spec: this path has no id, and errors go out
// in the OpenAI format where the id routes use Plain. The handler works on the body as JSON, so
// the Raw request format those routes share is not set here.
RouteSpec videos_create_spec() {
    return RouteSpec{
        .id = "nimbari.videos_create",
        .methods = {"POST"},
        .paths = {"videos"},
        .experimental = true,
        .args =
            {
                body_arg("prompt", kStringSchema, "The text description of the video to generate.", {.required = true}),
                kModelArg,
                body_arg("negative_prompt", kStringSchema, "Text describing what to avoid."),
                body_arg("duration", {{"type", "number"}, {"minimum", 0}, {"maximum", 600.0}},
                         "Length of the clip in seconds. Approximate: it is converted to frames at `fps` and "
                         "rounded to the nearest count the model takes, which is 4n+1 for Wan. `video_frames` wins "
                         "when both are given."),
                body_arg("video_frames", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1024}},
                         "Number of frames to generate. Defaults to the model's `video_frames` recipe option, else "
                         "the backend default."),
                body_arg("fps", {{"type", "integer"}, {"minimum", 1}, {"maximum", 120}},
                         "Frames per second of the returned clip. Defaults to the model's `fps` recipe option, "
                         "else the backend default."),
                body_arg("width", {{"type", "integer"}, {"minimum", 1}, {"maximum", 4096}},
                         "Output width in pixels. Video models are sensitive to resolutions they were not trained "
                         "on. Defaults to the model's own."),
                body_arg("height", {{"type", "integer"}, {"minimum", 1}, {"maximum", 4096}},
                         "Output height in pixels. Defaults to the model's own."),
                body_arg("steps", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}},
                         "Number of sampling steps. Defaults to the model's own."),
                body_arg("cfg_scale", kNumberSchema, "Classifier-free guidance scale. Defaults to the model's own."),
                body_arg("sampling_method", kStringSchema,
                         "Sampler name, such as `euler`. Defaults to the model's own."),
                body_arg("flow_shift", kNumberSchema,
                         "Flow shift, used by flow-matching models such as Wan. Defaults to the model's own."),
                kSeedArg,
                body_arg("output_format", enum_schema({"webm", "webp", "avi", "mp4"}),
                         "Container format: `webm` (default), `webp` or `avi` (stable-diffusion.cpp), or `mp4` "
                         "(Murmelo)."),
            },
        .responses = {{ResponseFormat::Json, response_schema()}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kStoreFullError, kShuttingDownError,
                   kUnexpectedError},
        .error_format = ErrorFormat::OpenAi};
}

void handle_videos_create(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        // A reference, so the edits below change the request's own body, which then becomes the
        // parameters of the job step.
        json& body = request.body;
        // Relies on a model that is present and a text. at() and get() throw otherwise, and the
        // catch below takes only JobError.
        const std::string model = resolve_model_name(ctx, body.at("model").get<std::string>(), true);
        // The resolved name replaces the one the client sent, so the job and the reply name the
        // same model.
        body["model"] = model;
        // An empty text means the parameters are accepted. The check comes before the clean-up and
        // the queueing, so a refused request removes no clip and leaves no job behind.
        if (const std::string problem = video_store::parse_params(body); !problem.empty()) {
            write_openai_error(response, kInvalidArgumentError, problem, "invalid_request_error");
            return;
        }
        // The clip's name is ours to give: a client never names a file.
        body["clip_file"] = video_store::new_id();
        jobs::JobManager& manager = *ctx->job_manager;
        // The snapshot is passed as a callable, which leaves it to clean_up when the job list is
        // read.
        video_store::clean_up([&manager] { return video_store::snapshot_of(manager); });

        jobs::JobStep step;
        step.id = "video";
        // find_video_job recognizes a video by exactly this operation in a job of exactly one
        // step. With another name or a second step, the status, content and cancel routes would
        // answer 404 for the id returned here.
        step.op = "generate_video";
        // Converted only now, so that the resolved model and the clip name set above are part of
        // the parameters.
        step.params = jobs::to_ordered(body);
        const std::string id = manager.create("video", {std::move(step)}, jobs::ojson::object());
        // The status is always given as queued, even if the job has begun by the time it is read
        // back on the next line.
        json reply = {{"id", id}, {"status", "queued"}, {"model", model}};
        // When the record cannot be read back the member is left out, not sent as null, and the
        // request still succeeds.
        if (const std::optional<jobs::JobRecord> job = manager.get(id)) reply["created_at"] = job->created_at;
        // 202 and not 200, because the work has only been accepted.
        write_json_answer(response, 202, reply);
    } catch (const jobs::JobError& e) {
        // The store's refusals carry OpenAI's own error types.
        if (e.kind() == ErrorKind::ShuttingDown)
            return write_openai_error(response, kShuttingDownError, e.what(), "server_error");
        if (e.kind() == ErrorKind::LimitReached)
            return write_openai_error(response, kStoreFullError, e.what(), "rate_limit_error");
        // Any other kind of job error leaves the handler and falls to the failure reply named in
        // the route record.
        throw;
    }
}

}  // namespace

// The failure reply is named here, whereas the three routes on a video id leave theirs at the
// default.
RouteRecord make_videos_create_route() {
    return {.spec = videos_create_spec(), .handle = handle_videos_create, .failure = kInternalErrorReply};
}

}  // namespace nimbo
