#include "server/front/websocket_handoff.h"

namespace nimbo {

bool is_websocket_path(std::string_view path) {
    for (std::string_view prefix : {"/api/v0", "/api/v1", "/v0", "/v1"}) {
        if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/') {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    return path == "/realtime" || path == "/logs/stream" || path == "/spans/stream" || path == "/traces/stream";
}

}  // namespace nimbo
