#pragma once
// Inference spans as the route framework and the router open them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// One tool call of an answer, as telemetry records it.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

class InferenceSpan {
public:
    virtual ~InferenceSpan() = default;
    // Copies the thread's routing-decision values into the span.
    virtual void apply_route_attributes() = 0;
    // The model was loaded for this request.
    virtual void mark_loaded() = 0;
    // Finishes the span once, with error status and the message.
    virtual void end(const std::string& error_message) = 0;
    // Sets or replaces one attribute; one thread uses a span at a time.
    virtual void set_attribute(const std::string& name, const nlohmann::json& value) = 0;
    // Finishes the span once with success, the usage counts ("prompt_tokens",
    // "completion_tokens", "total_tokens" when present), the output and the tool calls.
    virtual void end_with_response(const nlohmann::json& usage, const std::string& output,
                                   const std::vector<ToolCall>& tool_calls) = 0;
};

// Reads a backend's metrics page into named values.
using BackendMetricsReader = std::function<std::map<std::string, nlohmann::json>(const std::string&)>;

// A new span, or null when telemetry export is off and nobody listens for spans.
std::shared_ptr<InferenceSpan> start_inference_span(const std::string& kind, const std::string& operation,
                                                    const std::string& model, const nlohmann::json& body);

// Finishes an LLM span with its answer; nothing for a null span. The backend's
// metrics are not read yet, so the span ends at once on the calling thread.
void end_llm_span_async(std::shared_ptr<InferenceSpan> span, const std::string& metrics_url,
                        const BackendMetricsReader& metrics_reader, const nlohmann::json& usage,
                        const std::string& output, const std::vector<ToolCall>& tool_calls);

}  // namespace nimbo
