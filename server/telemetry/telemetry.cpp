#include "server/telemetry/telemetry.h"

namespace nimbo {

// No exporter and no span listener exist yet, so telemetry is off.
std::shared_ptr<InferenceSpan> start_inference_span(const std::string&, const std::string&, const std::string&,
                                                    const nlohmann::json&) {
    return nullptr;
}

void end_llm_span_async(std::shared_ptr<InferenceSpan> span, const std::string&, const BackendMetricsReader&,
                        const nlohmann::json& usage, const std::string& output,
                        const std::vector<ToolCall>& tool_calls) {
    if (span) span->end_with_response(usage, output, tool_calls);
}

}  // namespace nimbo
