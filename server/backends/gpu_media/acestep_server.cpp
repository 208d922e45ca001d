/*
 * Turns an audio request into one or two jobs of the child server and hands the caller finished
 * audio or one error body. audio_generations wraps generate and converts its exceptions into
 * answers; generate picks the stages from the body acestep_stage_body builds and runs each through
 * run_job. The result of the first job becomes the body of the second unchanged. Cancellation is
 * checked between steps and reported as an ordinary error rather than an exception.
 */
#include "server/backends/gpu_media/acestep_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"

#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr int kSubmitTimeoutSeconds = 60;
constexpr int kPollTimeoutSeconds = 30;
constexpr int kResultTimeoutSeconds = 120;
// Bounds the wait: 1200 pauses of one second make about 20 minutes, plus the time the polls
// themselves take.
constexpr int kMaxPolls = 1200;
constexpr auto kPollPause = std::chrono::seconds(1);
constexpr const char* kBoundary = "\r\n--ace-batch-boundary";

bool is_request_cancelled(const utils::HttpRequestCancel& cancel) { return cancel.should_abort(); }

// Lyrics that are missing or not a string become empty text, which selects the instrumental path.
std::string lyrics_of(const json& request) {
    const auto it = request.find("lyrics");
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Bytes that are not valid UTF-8 are replaced in the output; the default handler of dump would
// throw on them.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The pause after a poll; a cancelled request does not sit it out.
void pause_between_polls(const utils::HttpRequestCancel& cancel) {
    const auto until = std::chrono::steady_clock::now() + kPollPause;
    // Sleeps in 50 ms slices, so a cancel is noticed within about that time instead of after the
    // full second.
    while (std::chrono::steady_clock::now() < until && !is_request_cancelled(cancel))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The state a poll answer reports; `previous` when the answer is not a 200.
std::string polled_state(const utils::HttpResponse& answer, const std::string& previous) {
    // Keeping the old state lets a single failed poll pass: after "running", a 503 still reads as
    // "running" and polling goes on.
    if (answer.status_code != 200) return previous;
    try {
        return json::parse(answer.body).value("status", std::string());
    } catch (const std::exception&) {
        // A body that is not the expected JSON gives an empty state, which is not a final one, so
        // the loop polls again.
        return std::string();
    }
}

}  // namespace

bool is_instrumental_lyrics(const std::string& lyrics) {
    const std::string trimmed = utils::trim(lyrics);
    return trimmed.empty() || utils::to_lower(trimmed) == "[instrumental]";
}

std::string extract_audio_part(const std::string& result) {
    const std::size_t marker = result.find("Content-Type: audio/");
    if (marker == std::string::npos) return {};
    const std::size_t header_end = result.find("\r\n\r\n", marker);
    if (header_end == std::string::npos) return {};
    const std::size_t begin = header_end + 4;
    // The search starts after the four bytes of the blank line, so headers are left out: a blank
    // line found at 130 puts the audio at 134. A missing closing boundary yields nothing, so
    // cut-off audio is not passed on.
    const std::size_t end = result.find(kBoundary, begin);
    if (end == std::string::npos) return {};
    return result.substr(begin, end - begin);
}

json acestep_stage_body(const json& request) {
    json body = json::object();
    // A prompt that is present but not a string makes value throw; audio_generations turns that
    // into an error body.
    body["caption"] = request.value("prompt", std::string());
    body["synth_model"] = "";
    body["output_format"] = "wav24";
    if (request.contains("duration")) body["duration"] = request["duration"];
    if (request.contains("seed")) body["seed"] = request["seed"];
    if (request.contains("steps")) body["inference_steps"] = request["steps"];
    const std::string lyrics = lyrics_of(request);
    if (is_instrumental_lyrics(lyrics)) {
        body["lyrics"] = "[Instrumental]";
        return body;
    }
    body["lyrics"] = lyrics;
    // The presence of lm_mode is what tells generate to run the "/lm" stage, so the instrumental
    // return above has to leave it unset.
    body["lm_mode"] = "generate";
    const auto language = request.find("vocal_language");
    body["vocal_language"] = language != request.end() && language->is_string() ? *language : json("en");
    return body;
}

AceStepServer::AceStepServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : GpuMediaServer(acestep_kind(), std::move(log_level), model_manager, backend_manager) {}

std::vector<std::string> AceStepServer::child_args(const std::string& model_dir, int port,
                                                   const models::RecipeOptions&) const {
    return {"--models", model_dir, "--host", "127.0.0.1", "--port", std::to_string(port), "--keep-loaded"};
}

bool AceStepServer::run_job(const std::string& stage_path, const std::string& body,
                            const utils::HttpRequestCancel& cancel, std::string& result, std::string& error) {
    const std::string stage = stage_path.substr(1);
    // Called after each exchange with the child as well as before, so that a cancel wins over
    // whatever the exchange returned. It also fills error, as a false return requires.
    const auto cancelled = [&] {
        if (!is_request_cancelled(cancel)) return false;
        LOG_INFO(name()) << stage << " cancelled";
        error = stage + " cancelled";
        return true;
    };
    if (cancelled()) return false;
    try {
        const std::string base = base_url();
        const utils::HttpResponse submitted =
            utils::HttpClient::post(base + stage_path, body,
                                    {.headers = {{"Content-Type", "application/json"}},
                                     .timeout_s = kSubmitTimeoutSeconds,
                                     .policy = utils::PlainHttpOnly,
                                     .cancel = cancel,
                                     .max_body_bytes = kMaxChildReplyBytes,
                                     .budget = &child_reply_budget()});
        if (cancelled()) return false;
        if (submitted.status_code != 200) {
            LOG_ERROR(name()) << stage << " submit failed (HTTP " << submitted.status_code
                              << "): " << log::excerpt(submitted.body, log::kMaxQuotedMessage);
            error = stage + " submit failed (HTTP " + std::to_string(submitted.status_code) + ")";
            return false;
        }
        // A body that is not JSON throws here and leaves through the handlers below, unlike an
        // empty or missing id, which returns false.
        const std::string id = json::parse(submitted.body).value("id", std::string());
        if (id.empty()) {
            LOG_ERROR(name()) << stage
                              << " submit returned no job id: " << log::excerpt(submitted.body, log::kMaxQuotedMessage);
            error = stage + " submit returned no job id";
            return false;
        }
        const std::string poll_url = base + "/job?id=" + id;
        const utils::GetOptions poll{.timeout_s = kPollTimeoutSeconds,
                                     .policy = utils::PlainHttpOnly,
                                     .max_body_bytes = kMaxChildReplyBytes,
                                     .budget = &child_reply_budget(),
                                     .cancel = cancel};
        std::string state;
        for (int polls = 0; polls < kMaxPolls; ++polls) {
            if (cancelled()) return false;
            const utils::HttpResponse answer = utils::HttpClient::get(poll_url, poll);
            if (cancelled()) return false;
            // Only a poll answered with 200 counts as progress, so a child that has stopped
            // replying does not look busy.
            if (answer.status_code == 200) note_progress();
            state = polled_state(answer, state);
            if (state == "done" || state == "failed" || state == "cancelled") break;
            if (cancelled()) return false;
            pause_between_polls(cancel);
        }
        // Also reached when the polls run out, with the last state seen, such as "running".
        if (state != "done") {
            LOG_ERROR(name()) << stage << " job " << id << " ended with status '" << state << "'";
            error = stage + " job ended with status '" + state + "'";
            return false;
        }
        if (cancelled()) return false;
        // The result comes from the same job address with result=1 added, and it gets 120 seconds
        // in place of the 30 a poll has.
        utils::GetOptions fetch = poll;
        fetch.timeout_s = kResultTimeoutSeconds;
        const utils::HttpResponse fetched = utils::HttpClient::get(poll_url + "&result=1", fetch);
        if (cancelled()) return false;
        if (fetched.status_code == 200) {
            result = fetched.body;
            return true;
        }
        error = "fetching " + stage + " job result failed (HTTP " + std::to_string(fetched.status_code) + ")";
        LOG_ERROR(name()) << error;
        return false;
    } catch (const utils::HttpResponseTooLargeException& e) {
        if (cancelled()) return false;
        throw ChildReplyTooLarge(name(), e);
    } catch (const std::exception&) {
        // An exception that arrives after a cancel becomes an ordinary false with error set.
        // Otherwise it is rethrown, so audio_generations can check whether the child is gone.
        if (cancelled()) return false;
        throw;
    }
}

void AceStepServer::generate(const json& request, httplib::DataSink& sink, const utils::HttpRequestCancel& cancel) {
    if (is_request_cancelled(cancel)) return backend_error_json(sink, "audio generation cancelled");
    const json stage_body = acestep_stage_body(request);
    std::string synth_body = compact(stage_body);
    std::string error;
    if (stage_body.contains("lm_mode")) {
        if (is_request_cancelled(cancel)) return backend_error_json(sink, "lm cancelled");
        std::string lm_result;
        if (!run_job("/lm", synth_body, cancel, lm_result, error)) return backend_error_json(sink, error);
        synth_body = std::move(lm_result);
    }
    if (is_request_cancelled(cancel)) return backend_error_json(sink, "synth cancelled");
    std::string synth_result;
    if (!run_job("/synth", synth_body, cancel, synth_result, error)) return backend_error_json(sink, error);
    const std::string audio = extract_audio_part(synth_result);
    if (audio.empty()) {
        LOG_ERROR(name()) << "no audio part in multipart result";
        return backend_error_json(sink, "no audio part in synth result");
    }
    // The only write of audio, made once the stages have succeeded, so an earlier failure can
    // still send an error body.
    sink.write(audio.data(), audio.size());
}

void AceStepServer::audio_generations(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    // Every failure is an error body: the caller gets one answer, never half of one.
    try {
        // The scope covers generate only: its destructor runs before a handler below starts.
        const BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
        generate(request, sink, call.cancel);
    } catch (const ChildReplyTooLarge& e) {
        // Handled first because it answers with its own status, which the general handler would
        // drop.
        backend_error_json(sink, e.what(), ChildReplyTooLarge::kStatus);
    } catch (const std::exception& e) {
        LOG_ERROR(name()) << "audio_generations failed: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        // A dead child is reset, so the next request reloads it.
        reset_if_child_gone(e);
        backend_error_json(sink, e.what());
    }
}

}  // namespace nimbo::backends
