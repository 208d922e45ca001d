#pragma once
// A backend's answer to a plain (non-streamed) chat, completion or Responses
// request: the answer as JSON, or the child's own 200 body where nothing on
// the way to the client would change it, with the usage read from it and the
// identity of the server that answered.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/backends/telemetry_identity.h"

namespace nimbo {

enum class TextKind { Chat, Completion, Responses };

struct TextReply {
    nlohmann::json answer{};                // the answer when `body` is empty
    std::string body{};                     // the child's JSON object, for the client as it is
    bool records_usage = false;             // body has a top-level "usage" or "timings"
    StreamingProxy::TelemetryData usage{};  // read from body as telemetry_from_response reads a parsed one
    std::shared_ptr<const TelemetryIdentity> served_by{};  // the server the request went to; null when none answered

    bool passed_on() const { return !body.empty(); }
};

}  // namespace nimbo
