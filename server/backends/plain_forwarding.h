#pragma once
// The plain forwarders of the backends whose children speak the OpenAI-style
// API themselves: the request exactly as the router passes it (the model name
// included) goes to the child's path under the global time-out, and the
// child's answer or forward_request's error document comes back unchanged.

#include <nlohmann/json_fwd.hpp>

namespace nimbo {
class WrappedServer;
}  // namespace nimbo

namespace nimbo::backends {

// To "/v1/chat/completions".
nlohmann::json forward_plain_chat_completion(WrappedServer& server, const nlohmann::json& request);
// To "/v1/completions".
nlohmann::json forward_plain_completion(WrappedServer& server, const nlohmann::json& request);
// To "/v1/responses".
nlohmann::json forward_plain_responses(WrappedServer& server, const nlohmann::json& request);

}  // namespace nimbo::backends
