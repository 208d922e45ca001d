#pragma once
// Inference spans as the route framework opens them.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {

class InferenceSpan {
public:
    virtual ~InferenceSpan() = default;
    // Copies the thread's routing-decision values into the span.
    virtual void apply_route_attributes() = 0;
    // The model was loaded for this request.
    virtual void mark_loaded() = 0;
    // Finishes the span once, with error status and the message.
    virtual void end(const std::string& error_message) = 0;
};

// A new span, or null when telemetry export is off and nobody listens for spans.
std::shared_ptr<InferenceSpan> start_inference_span(const std::string& kind, const std::string& operation,
                                                    const std::string& model, const nlohmann::json& body);

}  // namespace nimbo
