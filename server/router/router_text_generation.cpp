// Text generation: chat completions, completions and Responses requests, plain
// and streamed, with their telemetry spans and, for streams, the observer that
// feeds the live rate and the per-model statistics.

#include <httplib.h>

#include <functional>
#include <optional>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/router/router.h"
#include "server/router/router_span_usage.h"
#include "server/router/stream_observer.h"
#include "server/telemetry/inference_span.h"
#include "server/telemetry/metrics_worker.h"
#include "server/utils/lifetime/scope_exit.h"

using nlohmann::json;

namespace nimbo {

namespace {

// Both members point at string literals, so the struct can be copied and kept freely.
struct StreamRoute {
    const char* span_name;
    const char* path;
};

StreamRoute stream_route(TextStreamKind kind) {
    switch (kind) {
    case TextStreamKind::Chat:
        return {"chat.completions", "/v1/chat/completions"};
    case TextStreamKind::Completion:
        return {"completions", "/v1/completions"};
    case TextStreamKind::Responses:
        break;
    }
    // Responses leaves the switch to end up here, which also gives the function a return value on
    // every path.
    return {"responses", "/v1/responses"};
}

// The result can be null, so callers test the span before they use it.
std::shared_ptr<telemetry::InferenceSpan> open_llm_span(const char* name, const json& request, const CallRecord& call) {
    auto span = telemetry::start_inference_span("LLM", name, requested_model(request), request, call.telemetry);
    if (span) span->apply_route_attributes(call.telemetry);
    return span;
}

// Needs the identity of the server that takes the request, which is known only once the dispatch
// has chosen one; both callers therefore run it inside their dispatch callback.
void tag_llm_span(telemetry::InferenceSpan& span, const TelemetryIdentity& identity, const json& request, bool chat) {
    span.set_attribute("llm.backend", identity.recipe);
    span.set_attribute("llm.device_type", identity.device_type);
    span.set_attribute("llm.checkpoint", identity.checkpoint);
    span.set_attribute("llm.recipe", identity.recipe);
    if (!request.is_object()) return;
    const std::pair<const char*, const char*> config[] = {
        {"temperature", "llm.config.temperature"},
        {"top_p", "llm.config.top_p"},
        {"max_tokens", "llm.config.max_tokens"},
        {"max_completion_tokens", "llm.config.max_completion_tokens"}};
    for (const auto& [member, attribute] : config) {
        // A completion request that carries this chat member gets no attribute for it.
        if (!chat && std::string_view(member) == "max_completion_tokens") continue;
        if (const auto it = request.find(member); it != request.end()) span.set_attribute(attribute, *it);
    }
}

// The backend's metrics source, copied while the server is held.
struct MetricsSource {
    std::string url;
    WrappedServer::MetricsReader reader;
};

void finish_plain_span(const std::shared_ptr<telemetry::InferenceSpan>& span, const json& answer,
                       const MetricsSource& metrics, bool chat) {
    // A failure can arrive as an ordinary answer with an "error" member, not as an exception. The
    // span then ends with that message and gets neither usage nor output.
    if (const auto failure = answer_failure_message(answer)) {
        span->end(*failure);
        return;
    }
    const LlmAnswerSummary summary = chat ? summarize_chat_answer(answer) : summarize_completion_answer(answer);
    // The two rates are set only when the answer had usable timings, so a missing attribute means
    // unknown and not zero. They must be set before the span is handed over to be ended below.
    if (summary.time_to_first_token)
        span->set_attribute("llm.performance.time_to_first_token", *summary.time_to_first_token);
    if (summary.tokens_per_second) span->set_attribute("llm.performance.tokens_per_second", *summary.tokens_per_second);
    telemetry::end_llm_span_async({.span = span,
                                   .metrics_url = metrics.url,
                                   .metrics_reader = metrics.reader,
                                   .usage = summary.usage,
                                   .output_text = summary.output,
                                   .tool_calls = summary.tool_calls});
}

// Without a runtime config the default settings apply. Hiding the reasoning is limited to chat
// streams; the other kinds follow the output setting alone.
StreamObserverSettings observer_settings(TextStreamKind kind) {
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (!config) return {};
    return {.hide_outputs = config->telemetry_hide_outputs(),
            .hide_thinking = kind == TextStreamKind::Chat && config->telemetry_hide_thinking()};
}

// What the end of a stream needs once the relay is done with it.
struct StreamEnd {
    // The router and the server are held by reference and must outlive this callback; the
    // identity, span and observer are shared, so it keeps them alive itself.
    Router& router;
    std::shared_ptr<const TelemetryIdentity> identity;
    std::shared_ptr<telemetry::InferenceSpan> span;
    std::shared_ptr<StreamObserver> observer;
    WrappedServer& server;
    TextStreamKind kind;

    void operator()(const StreamingProxy::TelemetryData& data) const {
        // A failed stream ends its span with the error and is left out of the model statistics,
        // request count included.
        if (!data.error.empty()) {
            if (span) span->end(data.error);
            return;
        }
        // Comes before the span check, so requests are counted with tracing off as well.
        router.record_model_metrics(*identity, data);
        if (!span) return;
        const json usage = {{"prompt_tokens", data.input_tokens}, {"completion_tokens", data.output_tokens}};
        span->set_attribute("llm.performance.time_to_first_token", data.time_to_first_token);
        span->set_attribute("llm.performance.tokens_per_second", data.tokens_per_second);
        // The observer is asked for tool calls on chat streams alone; the other kinds pass an
        // empty list.
        const std::vector<telemetry::ToolCall> calls =
            kind == TextStreamKind::Chat ? observer->tool_calls() : std::vector<telemetry::ToolCall>();
        telemetry::end_llm_span_async({.span = span,
                                       .metrics_url = server.metrics_url(),
                                       .metrics_reader = server.metrics_reader(),
                                       .usage = usage,
                                       .output_text = observer->span_output(),
                                       .tool_calls = calls});
    }
};

// Gives the live-rate entry back on every way out of a stream.
class TrackerRelease {
public:
    // The tracker is held by reference, so it must be declared before this guard: locals are
    // destroyed in reverse order, and the release then still finds it alive.
    explicit TrackerRelease(LiveStreamTracker& tracker) : tracker_(tracker) {}
    ~TrackerRelease() { tracker_.release(); }
    TrackerRelease(const TrackerRelease&) = delete;
    TrackerRelease& operator=(const TrackerRelease&) = delete;

private:
    LiveStreamTracker& tracker_;
};

}  // namespace

json Router::chat_completion(const json& request, CallRecord& call) {
    return text_reply(TextKind::Chat, request, call).answer;
}

json Router::completion(const json& request, CallRecord& call) {
    return text_reply(TextKind::Completion, request, call).answer;
}

json Router::responses(const json& request, CallRecord& call) {
    return text_reply(TextKind::Responses, request, call).answer;
}

// Runs one plain request. `execute` gets the callback `answer_of`, which asks the server for the
// reply and leaves the reply, the identity and the metrics source in the locals below; after it
// returns, the span is finished from them. An exception ends the span with its text and goes on to
// the caller.
TextReply Router::text_reply(TextKind kind, const json& request, CallRecord& call) {
    const bool chat = kind == TextKind::Chat;
    // Responses have no span.
    const auto span =
        kind == TextKind::Responses ? nullptr : open_llm_span(chat ? "chat.completions" : "completions", request, call);
    // For this call alone: the caller's record reads as before once it returns.
    const utils::ScopeExit unread(
        [&call, outer = std::exchange(call.span_reads_reply, span != nullptr)] { call.span_reads_reply = outer; });
    TextReply reply;
    std::shared_ptr<const TelemetryIdentity> served_by;
    MetricsSource metrics;
    // A null answer stands for the body kept aside: the dispatch's own answers are objects.
    const auto answer_of = [&](WrappedServer& server) {
        // Shared ownership keeps the identity usable after the callback has returned. It is
        // fetched before the reply because the span is tagged with it first.
        served_by = server.telemetry_identity();
        if (span) {
            tag_llm_span(*span, *served_by, request, chat);
            metrics = {server.metrics_url(), server.metrics_reader()};
        }
        reply = server.text_reply(kind, request, call);
        // The answer travels out through `execute` and is put back into `reply` afterwards; a body
        // kept aside stays in `reply` meanwhile.
        return reply.passed_on() ? json() : std::move(reply.answer);
    };
    try {
        // By reference: the call's captures would not fit the function's own room.
        json answer = execute(request, std::ref(answer_of), call);
        // A non-null answer replaces the whole reply, also when it came from the dispatch itself.
        // A null one leaves a passed-on body untouched, and without such a body it becomes the
        // answer.
        if (!answer.is_null() || !reply.passed_on()) reply = {.answer = std::move(answer)};
        if (span) finish_plain_span(span, reply.answer, metrics, chat);
    } catch (const std::exception& e) {
        if (span) span->end(e.what());
        throw;
    }
    // Set last because the assignment above resets the whole reply. It stays null when the
    // callback was never run.
    reply.served_by = std::move(served_by);
    return reply;
}

void Router::chat_completion_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call,
                                    const std::string* model) {
    text_stream(TextStreamKind::Chat, body, sink, call, model);
}

void Router::completion_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call,
                               const std::string* model) {
    text_stream(TextStreamKind::Completion, body, sink, call, model);
}

void Router::responses_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call) {
    // With no model given, text_stream has to parse the body to find it.
    text_stream(TextStreamKind::Responses, body, sink, call, nullptr);
}

// Relays one stream. The client's sink is wrapped in a tee so that the observer sees what passes,
// the body goes to the chosen server as it came, and StreamEnd closes the books with the telemetry
// of the finished relay. The guards declared on the way undo the live-rate entry and the call
// record's tee, whether the function returns or throws.
void Router::text_stream(TextStreamKind kind, const std::string& body, httplib::DataSink& sink, CallRecord& call,
                         const std::string* model) {
    // Only a span reads the request's other members.
    const bool spans = telemetry::inference_spans_wanted();
    json request = json::object();
    // With the model known and no spans wanted, parsing is skipped and `request` stays an empty
    // object. A null `model` forces the parse, since the name then has to come from the body.
    if (spans || !model) {
        // The false turns parse exceptions off: a malformed body comes back as a discarded value,
        // which is swapped for an empty object so that later lookups find an object.
        request = json::parse(body, nullptr, false);
        // An unparsable body names no model; the dispatch answers it with its own error event.
        if (request.is_discarded()) request = json::object();
    }
    const std::string target = model ? *model : requested_model(request);
    const StreamRoute route = stream_route(kind);
    const auto span = spans ? open_llm_span(route.span_name, request, call) : nullptr;
    LiveStreamTracker tracker(live_streams());
    // Declared right after the tracker and so destroyed before it. Without it, a stream that ends
    // by an exception would leave its window in the table for good.
    TrackerRelease release(tracker);
    // Without a span nothing reads the output: the observer only counts.
    const StreamObserverSettings settings =
        span ? observer_settings(kind) : StreamObserverSettings{.hide_outputs = true, .hide_thinking = true};
    // Shared because the tee feeds it during the relay and StreamEnd reads the collected output
    // and tool calls from it afterwards.
    auto observer = std::make_shared<StreamObserver>(kind, settings, tracker);
    StreamTee tee(sink, observer);
    // The stream's tee is in its call record while the stream runs, for the relay.
    const utils::ScopeExit untee([&call, outer = std::exchange(call.tee, &tee.tee())] { call.tee = outer; });
    try {
        // The body is parsed once here, if at all; the dispatch takes the model from it.
        stream_to_model(
            target, tee.sink(),
            [&](WrappedServer& server) {
                std::shared_ptr<const TelemetryIdentity> identity = server.telemetry_identity();
                // Has to come before the forwarding call, which moves `identity` into StreamEnd
                // and leaves this pointer empty.
                if (span) tag_llm_span(*span, *identity, request, kind == TextStreamKind::Chat);
                // Writing to the tee's sink and not to `sink` is what lets the observer see the
                // text; with the bare sink the client would still be served, but the live rate and
                // the span output would stay empty.
                server.forward_streaming_request(route.path, body, tee.sink(), true, 0, call,
                                                 StreamEnd{*this, std::move(identity), span, observer, server, kind});
            },
            span, call);
    } catch (const std::exception& e) {
        // Covers failures that leave by exception, while errors reported in the stream's telemetry
        // end the span in StreamEnd. The rethrow lets the caller handle the failure too.
        if (span) span->end(e.what());
        throw;
    } catch (...) {
        // Something thrown that is not a std::exception has no text to read, so a fixed one ends
        // the span, which would otherwise stay without an error.
        if (span) span->end("Unknown error during streaming");
        throw;
    }
}

}  // namespace nimbo
