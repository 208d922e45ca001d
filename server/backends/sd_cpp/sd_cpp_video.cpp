// Video jobs of SdCppServer: one job on the child per call, submitted to
// "/sdcpp/v1/vid_gen", polled every 500 ms on its poll URL until it settles,
// and cancelled through that URL + "/cancel" once the caller's flag is up.
// Whenever the child may still be making a clip nobody will collect (it
// declined the cancel, a cancelled submit may have been accepted, the job
// cannot be read any more), the child is stopped.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/recipes/backend_args.h"
#include "server/service_errors.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/images/image_limits.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr const char* kTag = "SDServer";
// Counts failed polls in a row, since a queued or generating answer resets the count. Each poll
// follows a pause of 500 ms, so five failures take at least 2.5 s.
constexpr int kMaxFailedPolls = 5;

// A null pointer means the caller offers no way to cancel, and reads as not raised.
bool raised(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

json cancelled_reply() { return make_error_json("sd-server error: video generation canceled", kBackendErrorType); }

// Rule A: the request's number, else a set option that is a number.
std::optional<double> number_param(const json& request, const models::RecipeOptions& options, const char* key) {
    // A request value of the wrong type is not refused; it is passed over in favour of the option.
    if (request.contains(key) && request[key].is_number()) return request[key].get<double>();
    if (options.has(key)) {
        const json value = options.get(key);
        if (value.is_number()) return value.get<double>();
    }
    return std::nullopt;
}

// Cuts the fraction off before checking the range: 24.9 gives 24, while 0.5 becomes 0 and yields
// nothing. The negated comparison also turns NaN away, and the upper bound is the largest int32_t,
// which keeps the cast defined.
std::optional<int32_t> truncated_positive(const json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = std::trunc(value.get<double>());
    if (!(number > 0) || number > 2147483647.0) return std::nullopt;
    return static_cast<int32_t>(number);
}

// Rule B: the request's integer (from 1 to utils::kLongestImageSide, checked
// before it is narrowed), else a set positive option.
std::optional<int32_t> size_param(const json& request, const models::RecipeOptions& options, const char* key) {
    // An integer outside the range raises an InvalidRequestException and does not fall back to the
    // option. A number with a fraction, such as 512.5, is not an integer to the JSON library and
    // does fall back.
    if (request.contains(key) && request[key].is_number_integer())
        return int32_request_value(request[key], key, 1, utils::kLongestImageSide);
    if (options.has(key)) return truncated_positive(options.get(key));
    return std::nullopt;
}

// Rule C: the request's integer, else the option or its recipe default when positive.
std::optional<int64_t> rate_param(const json& request, const models::RecipeOptions& options, const char* key) {
    // The request's integer is passed on without a range check; only the option goes through
    // truncated_positive. There is no has() test here, which is what lets a recipe default count.
    if (request.contains(key) && request[key].is_number_integer()) return request[key].get<int64_t>();
    return truncated_positive(options.get(key));
}

// An explicit frame count wins over a duration, and a duration wins over the configured frame
// count.
std::optional<int64_t> frame_count(const json& request, const models::RecipeOptions& options) {
    if (request.contains("video_frames") && request["video_frames"].is_number_integer())
        return request["video_frames"].get<int64_t>();
    if (request.contains("duration") && request["duration"].is_number()) {
        const double fps = static_cast<double>(rate_param(request, options, "fps").value_or(16));
        // Finds the count of the form 4k + 1 closest to duration times rate. For 5 s at 16 fps,
        // (80 - 1) * 0.25 is 19.75, k rounds to 20 and the result is 81 frames.
        double k = std::round((request["duration"].get<double>() * fps - 1.0) * 0.25);
        if (!(k >= 0)) k = 0;  // NaN too
        // Caps k before the integer cast, so a huge or infinite duration stays defined. The
        // largest result is 4 * 536870911 + 1 = 2147483645, which still fits a signed 32-bit
        // integer.
        k = std::min(k, 536870911.0);
        return 4 * static_cast<int64_t>(k) + 1;
    }
    return rate_param(request, options, "video_frames");
}

}  // namespace

// The prompt is always written, empty if the request has none. Other keys that neither the request
// nor the options settle are left out and not sent as null.
json sd_cpp_video_body(const json& request, const models::RecipeOptions& options) {
    json body = {{"prompt", request.value("prompt", std::string())}};
    if (request.contains("negative_prompt") && request["negative_prompt"].is_string())
        body["negative_prompt"] = request["negative_prompt"];
    for (const char* key : {"width", "height"})
        if (const auto value = size_param(request, options, key)) body[key] = *value;
    if (const auto frames = frame_count(request, options)) body["video_frames"] = *frames;
    if (const auto fps = rate_param(request, options, "fps")) body["fps"] = *fps;
    if (request.contains("seed") && request["seed"].is_number_integer()) {
        // Unsigned values are copied as they are, because one above the int64_t maximum would not
        // survive the conversion below. A negative seed asks for a random one: 42 is forwarded, -1
        // is replaced here.
        if (request["seed"].is_number_unsigned()) {
            body["seed"] = request["seed"];
        } else {
            const int64_t seed = request["seed"].get<int64_t>();
            body["seed"] = seed < 0 ? static_cast<int64_t>(utils::random_seed()) : seed;
        }
    }
    if (request.contains("output_format") && request["output_format"].is_string())
        body["output_format"] = request["output_format"];
    json params = json::object();
    // The bounds are tested before truncation, so 20.7 sends 20 and 0.5 sends nothing. The upper
    // bound is 2 to the power of 31, just beyond the int32_t range.
    if (const auto steps = number_param(request, options, "steps"); steps && *steps >= 1 && *steps < 2147483648.0)
        params["sample_steps"] = static_cast<int64_t>(*steps);
    if (const auto shift = number_param(request, options, "flow_shift")) params["flow_shift"] = *shift;
    if (request.contains("sampling_method") && request["sampling_method"].is_string())
        params["sample_method"] = request["sampling_method"];
    else if (options.has("sampling_method") && options.get("sampling_method").is_string())
        params["sample_method"] = options.get("sampling_method");
    // The scale is nested for the child: a cfg_scale of 6 becomes {"guidance": {"txt_cfg": 6.0}}
    // inside sample_params.
    if (const auto cfg = number_param(request, options, "cfg_scale")) params["guidance"] = {{"txt_cfg", *cfg}};
    if (!params.empty()) body["sample_params"] = params;
    return body;
}

// Runs in the caller's thread until the job settles: it builds the body, submits it, takes the
// poll URL from the reply and then polls. From the submit on, leaving early means the child may
// still be working, which is why the later exits cancel the job or stop the process.
json SdCppServer::video_generations(const json& request, const CallRecord& call) {
    if (request.contains("output_format") && request["output_format"] == "mp4")
        return error_json_from_exception(
            InvalidRequestException("stable-diffusion.cpp video supports output_format webm, webp or avi"));
    json body;
    // Only the refusal of a bad value becomes an error reply here; other exceptions, such as the
    // JSON library's, pass on to the caller.
    try {
        body = sd_cpp_video_body(request, loaded_recipe_options());
    } catch (const InvalidRequestException& refused) {
        return error_json_from_exception(refused);
    }
    // Nothing has been sent yet, so a cancellation at this point needs no clean-up on the child.
    if (raised(call.cancel.cancelled)) return cancelled_reply();
    LOG_DEBUG(kTag) << "Forwarding video request to sd-server: " << log::excerpt(body.dump(2), log::kMaxQuotedMessage);
    json reply = forward_request("/sdcpp/v1/vid_gen", body, call);
    // The forward layer reports the child's 202 as an error carrying the job description.
    const json* error =
        reply.is_object() && reply.contains("error") && reply["error"].is_object() ? &reply["error"] : nullptr;
    const int status = error ? error->value("status_code", 0) : 0;
    const bool accepted = error == nullptr || status == 202;
    // An accepted submit is left to the polling loop, which has the poll URL and can cancel just
    // that job. Without acceptance there is no URL to cancel through.
    if (raised(call.cancel.cancelled) && !accepted) {
        LOG_INFO(kTag) << "video submit canceled before sd-server answered; "
                       << "stopping sd-server in case it accepted the clip";
        stop_process();
        return cancelled_reply();
    }
    json description = reply;
    if (error) {
        const auto details = error->find("details");
        // Returns genuine errors unchanged, and also a 202 whose details lack the child's
        // response, since there is then no job description to read.
        if (status != 202 || details == error->end() || !details->is_object() || !details->contains("response"))
            return reply;
        description = (*details)["response"];
    }
    const std::string poll_url =
        description.is_object() && description.contains("poll_url") && description["poll_url"].is_string()
            ? description["poll_url"].get<std::string>()
            : std::string();
    // Without a poll URL there is nothing to follow, so the child's own reply is the answer.
    if (poll_url.empty()) return description;

    int failures = 0;
    while (true) {
        // Tested before the pause, so a flag raised during the submit takes effect without a first
        // poll. One raised during the pause is seen after the next poll, and a job that settles in
        // that poll is still delivered.
        if (raised(call.cancel.cancelled)) {
            cancel_video_job(poll_url);
            return cancelled_reply();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const json state = forward_get_request(poll_url, 5);
        if (state.is_object() && state.contains("status") && state["status"].is_string()) {
            const std::string job_status = state["status"].get<std::string>();
            // These two states mean the job is still open; any other status text ends the loop.
            if (job_status == "queued" || job_status == "generating") {
                failures = 0;
                continue;
            }
            // An error takes precedence over a result. The dump keeps JSON notation, so an error
            // that is a string appears in quotes.
            if (state.contains("error") && !state["error"].is_null())
                return make_error_json("sd-server error: " + state["error"].dump(), kBackendErrorType);
            if (state.contains("result") && !state["result"].is_null()) return state["result"];
            return state;
        }
        // No readable status came back. With the child gone further polls cannot help, so the last
        // reply is returned without using up the remaining tries.
        if (!is_alive()) return state;
        if (++failures >= kMaxFailedPolls) {
            LOG_WARNING(kTag) << "lost track of video job " << poll_url << " after " << failures
                              << " failed polls: " << state.dump() << "; stopping sd-server";
            stop_process();
            return state;
        }
    }
}

// Collects the reason for a failed cancel in `declined`, whether it is an HTTP status outside 200
// to 299 or an exception. Any such reason stops the whole child, as the job may still be running;
// an empty string means the cancel was taken.
void SdCppServer::cancel_video_job(const std::string& poll_url) {
    // Sent past the request's own cancellation, which is what asks for it.
    std::string declined;
    try {
        const utils::HttpResponse reply = utils::HttpClient::post(base_url() + poll_url + "/cancel", "{}",
                                                                  {.headers = child_auth_headers(),
                                                                   .timeout_s = 5,
                                                                   .policy = utils::PlainHttpOnly,
                                                                   .max_body_bytes = kMaxChildReplyBytes,
                                                                   .budget = &child_reply_budget()});
        if (reply.status_code < 200 || reply.status_code >= 300) {
            // A body that does not parse, or has no "error" member, leaves the status as the
            // reason: a bare 404 reads "HTTP 404".
            const json body = utils::parse_within_nesting<json>(reply.body);
            declined = !body.is_discarded() && body.is_object() && body.contains("error")
                           ? body["error"].dump()
                           : "HTTP " + std::to_string(reply.status_code);
        }
    } catch (const std::exception& e) {
        declined = e.what();
    }
    if (!declined.empty()) {
        LOG_INFO(kTag) << "backend declined to cancel " << poll_url << ": " << declined << "; stopping sd-server";
        stop_process();
        return;
    }
    LOG_INFO(kTag) << "canceled backend video job " << poll_url;
}

}  // namespace nimbo::backends
