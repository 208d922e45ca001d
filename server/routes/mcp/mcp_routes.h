#pragma once
// The MCP route group on the root path "/mcp": POST carries JSON-RPC to the
// one McpServer, GET is refused with 405 (no server-initiated stream), and so
// are DELETE (no session state to end), PUT and PATCH.

#include <exception>

#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class RouteRegistry;

// Adds "mcp.rpc", then "mcp.sse" and "mcp.refused". The McpServer is built
// here: a tool whose descriptor fails its checks throws std::invalid_argument
// out of it.
void register_mcp_routes(RouteRegistry& registry, ServerContext* context);

// The answer to a failure that escapes the JSON-RPC handling: the -32603
// JSON-RPC error with a null id, at the status of the failure's kind (500
// for one without a kind).
void write_rpc_failure(const std::exception& error, httplib::Response& response);

}  // namespace nimbo
