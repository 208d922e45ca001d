#pragma once
// The WebSocket endpoints and the paths that reach them: "/realtime",
// "/logs/stream", "/spans/stream" and "/traces/stream", each alone or after
// exactly one of "/api/v0", "/api/v1", "/v0", "/v1" (20 paths).

#include <string_view>

namespace nimbo {

enum class WsEndpointKind { None = 0, Realtime = 1, Logs = 2, Spans = 3 };

// Exact and case-sensitive: a trailing "/", a second prefix or a prefix
// alone is None. The path carries no query.
WsEndpointKind classify_websocket_path(std::string_view path);

}  // namespace nimbo
