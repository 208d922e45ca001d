// VLLMServer's request operations: the output limit fitted to the context,
// measured by the child's "/tokenize", and streams that report their usage.

#include <chrono>

#include <nlohmann/json.hpp>

#include "server/backends/vllm/vllm_server.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr const char* kTag = "vLLM";
// Requests for at most this many tokens are sent as they are: they never cost a tokenisation.
constexpr int64_t kFitThreshold = 8192;

// A float such as 100.0 or the string "100" does not count, and the fitting then ignores that
// limit.
bool has_integer(const json& request, const char* name) {
    const auto it = request.find(name);
    return it != request.end() && (it->is_number_integer() || it->is_number_unsigned());
}

// An absent member stays absent instead of being sent as null.
void copy_member_if_present(json& tokenize, const json& request, const char* name) {
    if (const auto it = request.find(name); it != request.end()) tokenize[name] = *it;
}

// Copies the member; the request itself is const. A value already in chat_template_kwargs wins
// over the top-level one, and a chat_template_kwargs that is not an object is left as it came.
void move_into_chat_template_kwargs(json& tokenize, const json& request, const char* name) {
    const auto it = request.find(name);
    if (it == request.end()) return;
    if (!tokenize.contains("chat_template_kwargs")) tokenize["chat_template_kwargs"] = json::object();
    json& kwargs = tokenize["chat_template_kwargs"];
    if (kwargs.is_object() && !kwargs.contains(name)) kwargs[name] = *it;
}

// The thinking switch the real request's template sees, so the prompt is measured as it will be rendered.
void mirror_reasoning_controls(json& tokenize, const json& request) {
    // Must come first: with an effort present it ensures that chat_template_kwargs exists, so the
    // lookup below finds it.
    move_into_chat_template_kwargs(tokenize, request, "reasoning_effort");
    const auto effort = request.find("reasoning_effort");
    if (effort == request.end() || !effort->is_string()) return;
    json& kwargs = tokenize["chat_template_kwargs"];
    // A switch the client set itself is kept.
    if (!kwargs.is_object() || kwargs.contains("enable_thinking")) return;
    // "none" gives false; another string, such as "low", gives true.
    kwargs["enable_thinking"] = effort->get<std::string>() != "none";
}

// Returns 0 when the count is unknown, which makes fit_openai_max_tokens_to_context leave the
// request alone.
int64_t token_count(const json& answer) {
    if (answer.is_object() && answer.contains("error")) {
        LOG_DEBUG(kTag) << "Skipping max token fit; /tokenize returned error: " << answer.dump();
        return 0;
    }
    if (answer.is_object()) {
        // An explicit count is preferred to the length of a token array, which serves only as a
        // fallback.
        for (const char* name : {"count", "token_count"})
            if (has_integer(answer, name)) return answer[name].get<int64_t>();
        for (const char* name : {"tokens", "token_ids"})
            if (const auto it = answer.find(name); it != answer.end() && it->is_array())
                return static_cast<int64_t>(it->size());
    }
    LOG_DEBUG(kTag) << "Skipping max token fit; unrecognized /tokenize response: " << answer.dump();
    return 0;
}

// Exact comparison: streams to other paths go out with their body untouched.
bool is_fitted_path(const std::string& path) { return path == "/v1/chat/completions" || path == "/v1/completions"; }

// Throws for a body that is not JSON or not an object; forward_streaming_request catches that and
// sends the original.
std::string rewritten_stream_body(VLLMServer& server, const std::string& body, const CallRecord& call) {
    json request = utils::with_normalized_max_tokens(server.fit_openai_max_tokens_to_context(json::parse(body), call));
    // A stream_options of another type is replaced, while an object keeps its other keys.
    if (!request.contains("stream_options") || !request["stream_options"].is_object())
        request["stream_options"] = json::object();
    // Set even if the client sent false, so that the stream reports its token usage.
    request["stream_options"]["include_usage"] = true;
    return request.dump();
}

}  // namespace

// Builds a /tokenize request from the members that shape the prompt and reads the count from the
// answer. A failure of the call itself is not caught here.
int64_t VLLMServer::count_openai_prompt_tokens(const json& request, const CallRecord& call) {
    json tokenize = {{"model", loaded_model_name()}};
    // If both are present, "messages" is measured and "prompt" ignored.
    if (request.is_object() && request.contains("messages")) {
        tokenize["messages"] = request["messages"];
        for (const char* name :
             {"add_generation_prompt", "continue_final_message", "add_special_tokens", "chat_template",
              "chat_template_kwargs", "media_io_kwargs", "mm_processor_kwargs", "tools"})
            copy_member_if_present(tokenize, request, name);
        move_into_chat_template_kwargs(tokenize, request, "documents");
        mirror_reasoning_controls(tokenize, request);
    } else if (request.is_object() && request.contains("prompt")) {
        tokenize["prompt"] = request["prompt"];
        copy_member_if_present(tokenize, request, "add_special_tokens");
    } else {
        // Nothing to measure, so the child is not asked.
        return 0;
    }
    return token_count(forward_request("/tokenize", tokenize, call));
}

// Lowers the limit to what the prompt leaves free. With a context of 32768, a limit of 30000 and a
// prompt of 10000 tokens, 22768 remain and become the new limit. Wherever a figure is missing or
// the limit already fits, the request comes back unchanged.
json VLLMServer::fit_openai_max_tokens_to_context(const json& request, const CallRecord& call) {
    const int64_t context = max_model_len();
    // A context of zero or less means there is no known bound to fit to.
    if (context <= 0 || !request.is_object()) return request;
    const bool completion_limit = has_integer(request, "max_completion_tokens");
    const bool max_tokens = has_integer(request, "max_tokens");
    if (!completion_limit && !max_tokens) return request;
    // max_completion_tokens decides when both limits are given.
    const int64_t requested = request[completion_limit ? "max_completion_tokens" : "max_tokens"].get<int64_t>();
    // With a context of 32768, limits up to 8192 skip the measurement. With a context of 4096 the
    // bar drops to 4096, so 5000 is measured.
    if (requested <= 0 || requested <= std::min(context, kFitThreshold)) return request;
    const int64_t prompt = count_openai_prompt_tokens(request, call);
    if (prompt <= 0) return request;
    const int64_t remaining = context - prompt;
    // A prompt that already fills the context leaves no positive limit to set, so the request goes
    // on as it is and the child answers it.
    if (remaining <= 0 || requested <= remaining) return request;
    json fitted = request;
    if (completion_limit) fitted["max_completion_tokens"] = remaining;
    if (max_tokens) fitted["max_tokens"] = remaining;
    LOG_INFO(kTag) << "Reduced OpenAI max tokens from " << requested << " to " << remaining << " so input_tokens ("
                   << prompt << ") fits max_model_len (" << context << ")";
    return fitted;
}

// The same two steps, in the same order, as rewritten_stream_body takes for streams.
json VLLMServer::prepare_openai_request(const json& request, const CallRecord& call) {
    return utils::with_normalized_max_tokens(fit_openai_max_tokens_to_context(request, call));
}

json VLLMServer::chat_completion(const json& request, const CallRecord& call) {
    return forward_request("/v1/chat/completions", prepare_openai_request(request, call), call);
}

json VLLMServer::completion(const json& request, const CallRecord& call) {
    return forward_request("/v1/completions", prepare_openai_request(request, call), call);
}

// Rewrites the body of the two OpenAI streams, lets the base class do the forwarding, and holds
// the telemetry back until that returns, so a missing token rate can be filled in.
void VLLMServer::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                           bool event_stream, int timeout_seconds, const CallRecord& call,
                                           const TelemetryCallback& on_telemetry) {
    const auto start = std::chrono::steady_clock::now();
    std::string sent = body;
    if (event_stream && is_fitted_path(path)) {
        try {
            sent = rewritten_stream_body(*this, body, call);
        } catch (const std::exception&) {
            // A stream is never refused over the fitting: the body goes as it came.
            sent = body;
        }
    }
    // Stays empty if the base reports nothing, and then on_telemetry is not called. If it reports
    // more than once, the last report counts.
    std::optional<StreamingProxy::TelemetryData> received;
    // The qualified name calls the base version; an unqualified call would come back to this
    // override.
    WrappedServer::forward_streaming_request(path, sent, sink, event_stream, timeout_seconds, call,
                                             [&](const StreamingProxy::TelemetryData& data) { received = data; });
    if (!received) return;
    // A rate that the stream already reported is kept.
    if (event_stream && received->output_tokens > 0 && received->tokens_per_second <= 0) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Example: 100 tokens in 5 s with the first after 1 s gives 100 / 4 = 25 tokens per
        // second.
        double generation = elapsed - received->time_to_first_token;
        if (generation <= 0) generation = elapsed;
        // The lower bound avoids dividing by a time near zero.
        if (generation > 0.000001) received->tokens_per_second = received->output_tokens / generation;
    }
    if (on_telemetry) on_telemetry(*received);
}

}  // namespace nimbo::backends
