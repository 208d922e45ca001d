#pragma once
// The Anthropic-style routes: POST /v1/messages, served by local models
// through chat-completion conversions or relayed to a cloud provider that
// speaks the Anthropic wire format.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_record.h"
#include "server/services/gateway_conversion/conversion_warnings.h"

namespace nimbo {

class RouteRegistry;

// Adds the messages route.
void register_anthropic_routes(RouteRegistry& registry, ServerContext* ctx);

// The "anthropic.messages" route.
RouteRecord make_messages_route();

// Sets "X-Nimbari-Warning" to the warnings joined with " | " and logs them;
// nothing for an empty list. Past 4 KiB the header ends with "and <n> more"
// in place of the warnings that do not fit.
void write_warnings_header(httplib::Response& response, const ConversionWarnings& warnings);

// True when the chat answer carries "error" and its Anthropic error answer,
// with the status the error implies, has been written.
bool write_anthropic_backend_error(const nlohmann::json& answer, httplib::Response& response);

}  // namespace nimbo
