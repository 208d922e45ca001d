/*
 * Hands each request to forward_request with a fixed path; the three methods differ in that path
 * alone and keep no state of their own between calls.
 */
#include "server/backends/plain_forwarding.h"

#include <nlohmann/json.hpp>

namespace nimbo::backends {

nlohmann::json PlainForwardingServer::chat_completion(const nlohmann::json& request, const CallRecord& call) {
    return forward_request("/v1/chat/completions", request, call);
}

nlohmann::json PlainForwardingServer::completion(const nlohmann::json& request, const CallRecord& call) {
    return forward_request("/v1/completions", request, call);
}

nlohmann::json PlainForwardingServer::responses(const nlohmann::json& request, const CallRecord& call) {
    return forward_request("/v1/responses", request, call);
}

}  // namespace nimbo::backends
