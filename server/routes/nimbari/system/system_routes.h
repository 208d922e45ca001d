#pragma once
// The system route group, in its fixed order: GET /live, GET /metrics, GET
// health, the documentation pages (GET docs, an index of the Markdown pages
// shipped in resources/docs, and GET docs/{page}, one page as text/markdown),
// GET stats, GET system-stats and GET system-info. The monitoring routes
// answer HEAD with 200 and no body before they read anything.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class BackendManager;
class RouteRegistry;

// Adds the routes of the system group, in their fixed order.
void register_system_routes(RouteRegistry& registry, ServerContext* ctx);

// A polled monitoring route's description: the record given with what they
// share: a Raw request and Plain errors, and no response log line.
RouteSpec monitoring_route_spec(RouteSpec spec);
// What a monitoring route answers a GET with, read from the server's state.
using MonitoringAnswer = void (*)(ServerContext& ctx, httplib::Response& response);
// The record of a monitoring route of that description and answer, which
// answers HEAD before it takes any reading; a failure is answered as `failure` says.
RouteRecord monitoring_route(RouteSpec spec, MonitoringAnswer answer, FailureReply failure = {});
// True, with 200 and no body written, for a HEAD request: monitoring routes
// answer it before they take any reading.
bool answered_head(const RouteRequest& request, httplib::Response& response);

// Adds each recipe backend's release members and, for an installed one, the
// devices its runtime lists. `manager` may be null.
void enrich_recipes(BackendManager* manager, nlohmann::json& recipes);

// Drive figures of the volume holding the path (or its nearest existing
// ancestor): {"path", "used_bytes", "total_bytes", "free_bytes"}, or the
// same with nulls and an "error" when it cannot be measured.
nlohmann::json get_model_storage_stats(const std::string& path);

}  // namespace nimbo
