#pragma once
// The base of the backends whose children speak the OpenAI-style API
// themselves: the request exactly as the router passes it (the model name
// included) goes to the child's path under the global time-out, and the
// child's answer or forward_request's error document comes back unchanged.
// A backend that rewrites one of them overrides that one alone.

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo::backends {

class PlainForwardingServer : public WrappedServer {
public:
    using WrappedServer::WrappedServer;

    // To "/v1/chat/completions".
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    // To "/v1/completions".
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    // To "/v1/responses".
    nlohmann::json responses(const nlohmann::json& request, const CallRecord& call) override;
};

}  // namespace nimbo::backends
