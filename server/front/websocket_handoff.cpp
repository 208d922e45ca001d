/*
 * A path counts as WebSocket unless classify_websocket_path finds no endpoint kind.
 */
#include "server/front/websocket_handoff.h"

#include "server/front/websocket/websocket_paths.h"

namespace nimbo {

bool is_websocket_path(std::string_view path) { return classify_websocket_path(path) != WsEndpointKind::None; }

}  // namespace nimbo
