#pragma once
// What the classify operations of decision-model backends share: the error
// document a refused classify request answers with, and the request's top_k.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends {

// {"error": {"message", "type": "invalid_request_error", "status_code": 400}}.
nlohmann::json decision_error_json(const std::string& message);

// The request's "top_k" when it is a JSON integer (signed or unsigned), else
// 0; 0 or less keeps every label. An integer that does not fit 32 bits is an
// InvalidRequestException naming "top_k", never a silent wrap.
int32_t classify_top_k(const nlohmann::json& request);

}  // namespace nimbo::backends
