// GET videos/{id}: a video's status, read from its job, and once it has
// completed the clip's format and length.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/videos/video_routes.h"
#include "server/services/video_store.h"

namespace nimbo {

namespace {

// Only id and status are listed as certain, since video_object sets these two for every job and
// adds the others when the job has them.
json video_object_schema() {
    return object_schema(
        {{"id", described(kStringSchema, "The video's id.")},
         {"status", described(enum_schema({"queued", "running", "paused", "canceled", "completed", "failed"}),
                              "The video's state: `queued`, `running`, `canceled`, `completed` or `failed`, or "
                              "`paused` when paused through the job routes.")},
         {"model", described(kStringSchema, "The model generating the video.")},
         {"created_at", described(kStringSchema, "When the job was created, as an ISO 8601 UTC time.")},
         {"started_at", described(kStringSchema, "When generation started, as an ISO 8601 UTC time.")},
         {"completed_at",
          described(kStringSchema, "When the video completed, failed or was canceled, as an ISO 8601 UTC time.")},
         {"error",
          described(kStringSchema,
                    "Why generation failed, present after a failure, including a server restart during generation.")},
         {"mime_type", described(kStringSchema, "The clip's media type, present once completed.")},
         {"output_format", described(kStringSchema, "The clip's container format, present once completed.")},
         {"frame_count", described(kIntegerSchema, "Frames in the clip, present once completed.")},
         {"fps", described(kIntegerSchema, "The clip's frame rate, present once completed.")},
         {"duration",
          described(kNumberSchema, "The clip's length in seconds, `frame_count` over `fps`, present once completed.")}},
        {"id", "status"});
}

// A member that is there and not null.
const json* present(const json& object, const char* key) {
    // Giving nullptr for a value that is not an object lets video_object pass a missing step
    // without testing it first. The pointer returned leads into the object, so it holds only as
    // long as that object lives unchanged.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Builds the answer member by member from the job document, checking the type of steps, parameters
// and output before reading into them, because a missing part is normal for a video that has not
// run yet.
json video_object(const json& job) {
    const std::string status = video_status_from_job(job);
    json video = {{"id", job.value("id", std::string())}, {"status", status}};
    // A queued video that has no started_at simply lacks the member in the answer.
    for (const char* key : {"created_at", "started_at"}) {
        if (job.contains(key)) video[key] = job[key];
    }
    // finished_at wins when both times are there. stopped_at counts only for a video that has
    // ended, so a paused one with a stopped_at shows no completed_at.
    if (job.contains("finished_at")) {
        video["completed_at"] = job["finished_at"];
    } else if ((status == "canceled" || status == "failed" || status == "completed") && job.contains("stopped_at")) {
        video["completed_at"] = job["stopped_at"];
    }
    const json* steps = present(job, "steps");
    // A named null value, so that both arms below are const lvalues and step refers to the job's
    // own step without copying it.
    const json no_step;
    const json& step = steps && steps->is_array() && !steps->empty() ? steps->front() : no_step;
    // A job made through the job routes may name its model with any JSON value.
    if (const json* params = present(step, "params"); params && params->is_object()) {
        const json* model = present(*params, "model");
        // A model that is absent, null or not a text is reported as an empty text. The member is
        // left out only when the step has no parameter object.
        video["model"] = model && model->is_string() ? model->get<std::string>() : std::string();
    }
    // The step's own error is preferred, and the job's is used only when the step has none.
    if (const json* error = present(step, "error")) {
        video["error"] = *error;
    } else if (const json* job_error = present(job, "error")) {
        video["error"] = *job_error;
    }
    if (const json* output = present(step, "output"); output && output->is_object()) {
        for (const char* key : {"mime_type", "output_format", "frame_count", "fps"}) {
            if (output->contains(key)) video[key] = (*output)[key];
        }
        const json* frames = present(*output, "frame_count");
        const json* fps = present(*output, "fps");
        // Both values are read as doubles so that the division keeps its fraction: 81 frames at 16
        // fps give 5.0625 seconds. A rate of zero or less, or a value that is not a number, leaves
        // duration out.
        if (frames && fps && frames->is_number() && fps->is_number() && fps->get<double>() > 0)
            video["duration"] = frames->get<double>() / fps->get<double>();
    }
    return video;
}

RouteSpec videos_get_spec() {
    return video_id_route_spec({.id = "nimbari.videos_get",
                                .methods = {"GET"},
                                .paths = {"videos/{id}"},
                                .responses = {{ResponseFormat::Json, video_object_schema()}},
                                .errors = {kVideoNotFoundError}});
}

void handle_videos_get(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::optional<json> job = requested_video_job(*ctx, request, response);
    if (!job) return;
    // A failed or canceled video is answered with 200 too, and the outcome is told by status and
    // error.
    write_json_answer(response, 200, video_object(*job));
}

}  // namespace

RouteRecord make_videos_get_route() { return {.spec = videos_get_spec(), .handle = handle_videos_get}; }

}  // namespace nimbo
