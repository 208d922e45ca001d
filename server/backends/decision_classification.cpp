#include "server/backends/decision_classification.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "server/backends/backend_args.h"

namespace nimbo::backends {

nlohmann::json decision_error_json(const std::string& message) {
    return {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"status_code", 400}}}};
}

int32_t classify_top_k(const nlohmann::json& request) {
    if (!request.is_object()) return 0;
    const auto it = request.find("top_k");
    if (it == request.end() || !it->is_number_integer()) return 0;
    return int32_request_value(*it, "top_k", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

}  // namespace nimbo::backends
