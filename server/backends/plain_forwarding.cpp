#include "server/backends/plain_forwarding.h"

#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo::backends {

nlohmann::json forward_plain_chat_completion(WrappedServer& server, const nlohmann::json& request) {
    return server.forward_request("/v1/chat/completions", request, 0);
}

nlohmann::json forward_plain_completion(WrappedServer& server, const nlohmann::json& request) {
    return server.forward_request("/v1/completions", request, 0);
}

nlohmann::json forward_plain_responses(WrappedServer& server, const nlohmann::json& request) {
    return server.forward_request("/v1/responses", request, 0);
}

}  // namespace nimbo::backends
