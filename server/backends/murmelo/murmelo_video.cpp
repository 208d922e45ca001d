// Video jobs of MurmeloServer. Cancellation is cooperative: the job is asked
// to cancel and polled until it settles, so the child and its model stay in
// service; only a job whose state can no longer be known (cancel not
// deliverable, not settled within five minutes, lost, a bad identifier)
// stops the child, so that nothing keeps generating a clip nobody collects.

#include <chrono>
#include <thread>

#include "server/backends/murmelo/murmelo_server.h"
#include "server/service_errors.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr const char* kTag = "Murmelo";
// Bounds the submission, each cancel request and each status poll. These calls only start, stop or
// ask about a job, while the clip itself is fetched with the longer timeout below.
constexpr int kCallTimeoutSeconds = 5;
constexpr int kContentTimeoutSeconds = 120;
constexpr auto kPollPause = std::chrono::milliseconds(250);
// Failed polls in a row that are forgiven; the third one gives the job up.
constexpr int kToleratedFailures = 2;
// Counted from the polling round that first notices the cancellation, not from the submission, so
// a long job that nobody cancels has no deadline here.
constexpr auto kCancelSettleTime = std::chrono::seconds(300);

// A null flag stands for a call that cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// An explicit null counts as absent, so it falls through to the model's option just like a missing
// key.
bool has_value(const json& request, const char* key) {
    return request.is_object() && request.contains(key) && !request[key].is_null();
}

// The backend's own failure, naming the backend, with its status when it has one.
json backend_error(const std::string& message, int status = 0) {
    json body = make_error_json("murmelo error: " + message, kBackendErrorType);
    body["error"]["backend"] = "murmelo";
    if (status > 0) body["error"]["status_code"] = status;
    return body;
}

// settled means that no job of this call can still be running: it was never accepted, or it
// reached a final state. The detail is added only when true; its absence tells the caller that the
// outcome is unknown.
json cancelled_reply(bool settled) {
    json body = backend_error("video generation canceled", 499);
    if (settled) body["error"]["details"] = {{"backend_job_settled", true}};
    return body;
}

// The identifier is pasted into request paths, so only letters, digits, '_' and '-' pass; "a/b" or
// "job?x" would change which path is asked for. The cast to unsigned char is required because
// isalnum is undefined for negative char values.
bool valid_job_id(const std::string& id) {
    if (id.empty()) return false;
    for (const char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

json murmelo_video_body(const json& request, const models::RecipeOptions& options) {
    // Only a missing prompt becomes empty text; a null or other non-string prompt makes get throw
    // to the caller.
    json body = {{"prompt", request.contains("prompt") ? request["prompt"].get<std::string>() : std::string()}};
    // The request's value, else an option set for the model (not a recipe default).
    const auto copy = [&](const char* key, const char* target, bool skip_zero) {
        // A value in the request is forwarded as it stands, even 0, because skip_zero applies to
        // model options alone.
        if (has_value(request, key)) {
            body[target] = request[key];
            return;
        }
        if (!options.has(key)) return;
        const json value = options.get(key);
        // For the keys copied with skip_zero, an option of 0 means "not set": an fps option of 0
        // sends no "fps" key, while fps 0 in the request is sent.
        if (value.is_null() || (skip_zero && value.is_number() && value.get<double>() == 0)) return;
        body[target] = value;
    };
    for (const char* key : {"width", "height", "steps", "negative_prompt"}) copy(key, key, false);
    copy("fps", "fps", true);
    copy("flow_shift", "flow_shift", true);
    copy("cfg_scale", "guidance_scale", false);
    // At most one of "frames" and "duration" is sent. A request with duration 4 on a model whose
    // video_frames option is 81 yields only duration 4, since the option is consulted last.
    if (has_value(request, "video_frames"))
        body["frames"] = request["video_frames"];
    else if (has_value(request, "duration"))
        body["duration"] = request["duration"];
    else
        copy("video_frames", "frames", true);
    if (has_value(request, "sampling_method")) {
        body["sampler"] = request["sampling_method"];
    } else {
        // An empty sampler option is copied and then removed, so the child never receives "" from
        // an option. A sampling_method in the request skips this step.
        copy("sampler", "sampler", false);
        if (body.contains("sampler") && body["sampler"] == "") body.erase("sampler");
    }
    // Any negative seed is normalised to -1, so -7 is sent as -1 while 42 passes unchanged.
    // Without a seed the key is left out.
    if (has_value(request, "seed")) body["seed"] = request["seed"] < json(0) ? json(-1) : request["seed"];
    if (has_value(request, "lora_specs")) {
        // Text is split at its commas into a list; a value of another type is forwarded untouched.
        body["lora_specs"] = request["lora_specs"].is_string()
                                 ? parse_lora_specs(request["lora_specs"].get<std::string>())
                                 : request["lora_specs"];
    } else if (options.has("lora_specs")) {
        if (const std::string text = options.get_string("lora_specs").value_or(""); !text.empty())
            body["lora_specs"] = parse_lora_specs(text);
    }
    std::string format = "webm";
    // The format is settled before anything is submitted, so a refusal costs the child no work.
    // The exception is only used to build an error body and is not thrown; video_generations
    // recognises the refusal by its "error" key.
    if (has_value(request, "output_format")) {
        if (!request["output_format"].is_string())
            return error_json_from_exception(
                InvalidRequestException("Murmelo video supports output_format webm or mp4"));
        format = request["output_format"].get<std::string>();
    }
    if (format != "webm" && format != "mp4")
        return error_json_from_exception(InvalidRequestException("Murmelo video supports output_format webm or mp4"));
    body["output_format"] = format;
    return body;
}

utils::HttpResponse MurmeloServer::post_json(const std::string& path, const json& body) {
    utils::HttpResponse reply = utils::HttpClient::post(base_url() + path, body.dump(),
                                                        {.headers = child_auth_headers(),
                                                         .timeout_s = kCallTimeoutSeconds,
                                                         .policy = utils::PlainHttpOnly,
                                                         .max_body_bytes = kMaxChildReplyBytes,
                                                         .budget = &child_reply_budget()});
    // Reached only when a reply arrived: if the transfer throws, no progress is noted and the
    // exception goes to the caller.
    note_progress();
    return reply;
}

utils::HttpResponse MurmeloServer::get(const std::string& path, int timeout_seconds,
                                       const utils::HttpRequestCancel& cancel) {
    // Redirects are not followed, so one surfaces as its own 3xx status, which the callers treat
    // as a failure because they accept 200 alone.
    utils::HttpResponse reply = utils::HttpClient::get(base_url() + path, {.headers = child_auth_headers(),
                                                                           .timeout_s = timeout_seconds,
                                                                           .policy = utils::PlainHttpOnly,
                                                                           .max_body_bytes = kMaxChildReplyBytes,
                                                                           .budget = &child_reply_budget(),
                                                                           .cancel = cancel,
                                                                           .follow_redirects = false});
    note_progress();
    return reply;
}

// The last resort once the job can no longer be tracked: stopping the child is what guarantees
// that the job ends. The reply for a cancelled call is therefore marked unsettled, as no final
// state was ever seen.
json MurmeloServer::video_job_lost(const std::string& message, const std::atomic<bool>* cancel) {
    LOG_WARNING(kTag) << "Video job state unknown: " << log::excerpt(message, log::kMaxQuotedMessage);
    stop_process();
    return cancelled(cancel) ? cancelled_reply(false) : backend_error(message);
}

// Submits the job, polls it to a final state and then downloads the clip. Failures before a job
// exists, or after it has settled, return an error and leave the child running; those in between
// go through video_job_lost.
json MurmeloServer::video_generations(const json& request, const CallRecord& call) {
    const std::atomic<bool>* cancel = call.cancel.cancelled;
    // Nothing has been submitted yet, so the cancellation counts as settled.
    if (cancelled(cancel)) return cancelled_reply(true);
    const models::RecipeOptions options = loaded_recipe_options();
    const json body = murmelo_video_body(request, options);
    if (body.contains("error")) return body;
    const std::string format = body["output_format"].get<std::string>();
    if (!is_alive()) return backend_error("backend is not running");
    const BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
    // The last point at which cancelling is free. From the submission on, a cancellation has to be
    // sent to the job and waited for.
    if (cancelled(cancel)) return cancelled_reply(true);

    std::string id;
    try {
        const utils::HttpResponse reply = post_json("/jobs/video", body);
        if (reply.status_code != 202) {
            const std::string message =
                "video submission failed (HTTP " + std::to_string(reply.status_code) + "): " + reply.body;
            // A 4xx reply means that the child refused the request, so no job exists and the child
            // may stay. After any other unexpected status, such as 500, a job may have been
            // created, and the child is stopped.
            if (reply.status_code >= 400 && reply.status_code <= 499)
                return cancelled(cancel) ? cancelled_reply(true) : backend_error(message, reply.status_code);
            return video_job_lost(message, cancel);
        }
        // A reply that is not JSON or lacks a string "id" throws into the handler below. The child
        // did accept a job in that case, but it cannot be addressed, so it counts as lost.
        id = parse_child_json<json>(reply.body).at("id").get<std::string>();
    } catch (const std::exception& e) {
        return video_job_lost(std::string("video submission failed: ") + e.what(), cancel);
    }
    if (!valid_job_id(id)) return video_job_lost("invalid backend video job ID", cancel);

    const std::string job = "/jobs/" + id;
    bool delivered = false;
    int failed_deliveries = 0;
    int failed_polls = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    json status;
    std::string state;
    while (true) {
        // Set once, on the first round that sees the cancellation; later rounds must not push the
        // deadline back.
        if (cancelled(cancel) && !deadline) deadline = std::chrono::steady_clock::now() + kCancelSettleTime;
        // Retried on each round until the child answers 200 or 409, then not sent again. Even
        // after delivery the loop keeps polling, because only a final state proves that the job
        // has ended.
        if (cancelled(cancel) && !delivered) {
            try {
                const int code = post_json(job + "/cancel", json::object()).status_code;
                delivered = code == 200 || code == 409;
            } catch (const std::exception&) {}
            if (!delivered) ++failed_deliveries;
        }
        std::string failure;
        try {
            // The poll is given no cancel flag on purpose: after a cancellation the loop still
            // needs these replies to learn whether the job has settled.
            const utils::HttpResponse reply = get(job, kCallTimeoutSeconds, {});
            if (reply.status_code != 200) {
                failure = "video status HTTP " + std::to_string(reply.status_code);
            } else {
                status = parse_child_json<json>(reply.body);
                state = status.at("status").get<std::string>();
                // Leaves before the failure and deadline checks below, so a job that has settled
                // is never reported as lost, even if its cancellation could not be delivered.
                if (state == "completed" || state == "failed" || state == "canceled") break;
                // A good reply clears the count, so only consecutive failures add up: fail, fail,
                // running, fail leaves it at 1.
                if (state == "queued" || state == "running")
                    failed_polls = 0;
                else
                    failure = "unexpected video job state: " + state;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A dead child ends the wait at once, without using up the tolerated failures; with a live
        // one the third failure in a row does.
        if (!failure.empty() && (!is_alive() || ++failed_polls > kToleratedFailures))
            return video_job_lost(failure, cancel);
        if (failed_deliveries >= 3) return video_job_lost("could not deliver video cancellation", cancel);
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return video_job_lost("video cancellation did not settle within five minutes", cancel);
        std::this_thread::sleep_for(kPollPause);
    }

    // Cancellation wins over the job's result, so a clip completed in the meantime is not
    // downloaded. The final state has been seen, hence settled.
    if (cancelled(cancel)) return cancelled_reply(true);
    if (state != "completed") {
        std::string message = "video job " + state;
        if (status.contains("error") && !status["error"].is_null()) message += ": " + status["error"].dump();
        return backend_error(message);
    }
    // From here on the job is finished, so errors are only reported and the child stays in
    // service.
    try {
        const json& resolved = status.at("resolved");
        const int64_t frames = resolved.at("frame_count").get<int64_t>();
        const int64_t fps = resolved.at("fps").get<int64_t>();
        const std::string resolved_format = resolved.at("output_format").get<std::string>();
        // Rejecting counts of zero or less also protects the division by fps below. The child must
        // confirm the requested format, as the MIME type is derived from it.
        if (frames <= 0 || fps <= 0 || resolved_format != format)
            return backend_error("invalid completed video metadata");
        const std::string mime = format == "mp4" ? "video/mp4" : "video/webm";
        // Unlike the polls, the download takes the cancel flag, since abandoning it leaves no job
        // behind.
        const utils::HttpResponse content =
            get(job + "/content", kContentTimeoutSeconds, {.cancelled = const_cast<std::atomic<bool>*>(cancel)});
        // Tested before the reply is judged, so that a download cut short by cancelling is
        // reported as cancelled and not as a retrieval failure.
        if (cancelled(cancel)) return cancelled_reply(true);
        const auto type = content.headers.find("content-type");
        // The type must match exactly; "video/mp4; charset=binary" would be refused.
        if (content.status_code != 200 || content.body.empty() || type == content.headers.end() || type->second != mime)
            return backend_error("could not retrieve encoded video (HTTP " + std::to_string(content.status_code) + ")");
        // The length is derived from the frame count: 81 frames at 16 fps give 5.0625 seconds. The
        // casts keep the fraction that integer division would drop.
        return {{"b64_json", utils::base64_encode(content.body)},
                {"mime_type", mime},
                {"output_format", format},
                {"frame_count", frames},
                {"fps", fps},
                {"duration", static_cast<double>(frames) / static_cast<double>(fps)}};
    } catch (const std::exception& e) {
        return cancelled(cancel) ? cancelled_reply(true)
                                 : backend_error(std::string("video content failed: ") + e.what());
    }
}

}  // namespace nimbo::backends
