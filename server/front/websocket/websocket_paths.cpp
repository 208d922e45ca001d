/*
 * Strips at most one version prefix from a request path, then matches the rest against the fixed
 * endpoint names.
 */
#include "server/front/websocket/websocket_paths.h"

namespace nimbo {

WsEndpointKind classify_websocket_path(std::string_view path) {
    for (std::string_view prefix : {"/api/v0", "/api/v1", "/v0", "/v1"}) {
        // The '/' test leaves "/v1x/realtime" whole, so it matches nothing.
        if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    if (path == "/realtime") return WsEndpointKind::Realtime;
    if (path == "/logs/stream") return WsEndpointKind::Logs;
    if (path == "/spans/stream" || path == "/traces/stream") return WsEndpointKind::Spans;
    return WsEndpointKind::None;
}

}  // namespace nimbo
