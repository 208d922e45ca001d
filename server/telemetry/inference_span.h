#pragma once
// One traced inference request. The route framework opens a span around a
// model load (it reports failed loads only) and the router one around each
// inference call; the span gathers the request's inputs, ids and attributes
// and is finished exactly once, with the model's answer or with a failure,
// into one span JSON object that goes to span submission (span_listeners.h).
//
// A span has no lock: one thread works on it at a time. It must be made on
// the thread that serves the request, which is where the request's telemetry
// context lives; a span made elsewhere gets none of its values.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/semantic_attributes.h"

namespace nimbo::telemetry {

// The values of a request that its spans read, kept in the request's call
// record and handed to each span it opens. The request middleware resets and
// fills those of the front's record of the request before its route runs, and
// the route framework moves them into the call record; the collection router
// leaves its routing summary in the call record.
struct RequestTelemetryContext {
    std::chrono::steady_clock::time_point received_at{};  // zero for a request the middleware never saw
    std::string client_session_id;                        // "X-Client-Session-Id"
    std::string api_key;                                  // the bearer token
    std::string incoming_trace_id;                        // from a trusted "traceparent"
    std::string incoming_parent_span_id;
    std::string session_value;  // the first session header present
    std::string client_name;    // the first client header present, when a session was found
    std::string route_summary;  // JSON text of the routing decision, or empty
};

class InferenceSpan {
public:
    // kind: "LLM", "EMBEDDING", "RERANKER" or "CLASSIFIER" (other text is kept
    // and counts as none of them); name: the operation ("chat.completions").
    // `context`: the values of the request the span serves.
    InferenceSpan(std::string kind, std::string name, std::string model, const nlohmann::json& request,
                  const RequestTelemetryContext& context);
    // Finishes an open span as failed: "Span destroyed before explicit completion".
    ~InferenceSpan();
    InferenceSpan(const InferenceSpan&) = delete;
    InferenceSpan& operator=(const InferenceSpan&) = delete;

    // Stores a copy; its JSON type decides the exported value type. Only
    // attributes set before the finish reach the span JSON.
    void set_attribute(const std::string& key, const nlohmann::json& value);
    // The request's routing summary as "llm.route." attributes (scalar members only).
    void apply_route_attributes(const RequestTelemetryContext& context);
    // Retires the span without output: nothing is ever produced for it.
    void mark_loaded();
    // Finishes the span as failed with the message; nothing when already finished.
    void end(const std::string& message);
    // Finishes the span as successful with the usage ("prompt_tokens",
    // "completion_tokens", "total_tokens"), the output text and the tool
    // calls; nothing when already finished.
    void end_with_response(const nlohmann::json& usage, const std::string& output,
                           const std::vector<ToolCall>& tool_calls);

    const std::string& trace_id() const { return trace_id_; }
    const std::string& span_id() const { return span_id_; }
    const SpanRecord& record() const { return record_; }

private:
    void finish(nlohmann::json attributes, nlohmann::json status);

    SpanRecord record_;
    std::string trace_id_;
    std::string span_id_;
    std::string parent_span_id_;
    std::chrono::steady_clock::time_point start_;
    bool completed_ = false;
};

// Whether start_inference_span would open a span now: export is enabled or a
// span listener is registered.
bool inference_spans_wanted();

// A new span, or null when export is disabled and no span listener is registered.
// Its names are copied only into a span that is made.
std::shared_ptr<InferenceSpan> start_inference_span(std::string_view kind, std::string_view name,
                                                    std::string_view model, const nlohmann::json& request,
                                                    const RequestTelemetryContext& context);

// 64 lower-case hex digits of SHA-256 over a per-process random salt (256
// bits from the kernel) and the text: digests compare within one run only.
// Empty for an empty text, and when no digest can be made.
std::string sha256_hex(const std::string& text);

// `bytes` bytes of the calling thread's generator as lower-case hex.
std::string random_hex_id(size_t bytes);

// "client/session" within `limit` bytes, the session keeping most of the room.
std::string compose_session_id(const std::string& client, const std::string& session, size_t limit);

}  // namespace nimbo::telemetry
