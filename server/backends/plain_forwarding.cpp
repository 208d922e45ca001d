#include "server/backends/plain_forwarding.h"

#include <nlohmann/json.hpp>

namespace nimbo::backends {

nlohmann::json PlainForwardingServer::chat_completion(const nlohmann::json& request) {
    return forward_request("/v1/chat/completions", request, 0);
}

nlohmann::json PlainForwardingServer::completion(const nlohmann::json& request) {
    return forward_request("/v1/completions", request, 0);
}

nlohmann::json PlainForwardingServer::responses(const nlohmann::json& request) {
    return forward_request("/v1/responses", request, 0);
}

}  // namespace nimbo::backends
