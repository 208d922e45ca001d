#include "server/telemetry.h"

namespace nimbo {

// No exporter and no span listener exist yet, so telemetry is off.
std::shared_ptr<InferenceSpan> start_inference_span(const std::string&, const std::string&, const std::string&,
                                                    const nlohmann::json&) {
    return nullptr;
}

}  // namespace nimbo
