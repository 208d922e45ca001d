#pragma once
// The management tools of the MCP server, run through the server's own REST
// routes in process: the tool's arguments become an HTTP request in memory
// (a path under "/api/v1/", a compact JSON body, no credentials), the
// Server dispatches it to the route as it would a request from the network
// (without the request middleware), and the route's reply becomes the tool
// result. Two tools read the model manager and the router directly.
// Runs on the MCP request's thread; keeps no state.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/call_record.h"
#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

// The tool result of one management tool; every standard failure becomes a
// result with "isError" true and {"error": message}, never an exception.
// The routes it runs are handed the tool call's record (their cancellation).
nlohmann::json run_management_tool(ServerContext* ctx, const std::string& tool, const nlohmann::json& arguments,
                                   const CallRecord& call);

// {"content": [one text block], "isError": error, "structuredContent": the
// value, or {"result": value} for a value that is no object}; an empty text
// shows the value's error or message, else its compact JSON.
nlohmann::json make_tool_result(const nlohmann::json& value, bool error, const std::string& text);

// The route's JSON reply (or {"body": text} for one that is not JSON) with
// "http_status" when the route set one; an error from status 400 on.
nlohmann::json route_reply_to_tool_result(const httplib::Response& response);

}  // namespace nimbo
