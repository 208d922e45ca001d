#pragma once
// The MCP route group on the root path "/mcp": POST carries JSON-RPC to the
// one McpServer, GET is refused with 405 (no server-initiated stream).

#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds "mcp.rpc", then "mcp.sse". The McpServer is built here: a tool whose
// descriptor fails its checks throws std::invalid_argument out of it.
void register_mcp_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
