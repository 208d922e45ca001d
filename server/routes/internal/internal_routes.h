#pragma once
// The control plane under /internal/, in its fixed order: shutdown, telemetry
// flush, pin, set, config, config defaults, cache clean-up, simulated VRAM
// pressure, model sync and its status, the three alias routes, the route list
// and the model sources. The request middleware guards every one of them: the
// admin key when one is configured, else only local peers.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds the 15 internal routes, in their fixed order.
void register_internal_routes(RouteRegistry& registry, ServerContext* ctx);

// The alias routes' own failures: {"error": {"message", "type", "param":
// "alias", "code"}} with the record's status, whatever the route's format.
void write_alias_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                       const std::string& type);
// 500 "internal_error" of the alias routes.
extern const RouteErrorDoc kAliasInternalError;

// The schema of a whole settings document: an object with a setting under
// each `config.json` key; `description` says which values they are.
nlohmann::json settings_document_schema(const std::string& description);

// The handler of an alias route: `answer` writes its own refusals and returns
// the body of its 200 answer, or null once it has refused. A failure it throws
// is answered by its kind, else with kAliasInternalError and its message.
using AliasAnswer = nlohmann::json (*)(ServerContext* ctx, RouteRequest& request, httplib::Response& response);
RouteHandler alias_handler(AliasAnswer answer);

}  // namespace nimbo
