#pragma once
// What the HTTP front needs of the WebSocket server: WebSocket upgrades share
// the HTTP port, and the front server hands such connections over.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbo {

class IWebSocketServer {
public:
    virtual ~IWebSocketServer() = default;
    // True once serving (also when it already was).
    virtual bool start() = 0;
    // The server goes down: each open connection is told so (1001, going away).
    virtual void stop() = 0;
    // The server is replaced on another port or host: each open connection is
    // told the service restarts (1012), so that a client connects again.
    virtual void stop_for_restart() { stop(); }
    // Takes over an accepted socket whose upgrade request is still unread;
    // false when not running (the socket then stays with the caller).
    virtual bool adopt_socket(int socket) = 0;
    virtual bool is_running() const = 0;
    virtual int port() const = 0;
};

class Router;

// Builds the WebSocket server for (router, host, port); empty while the
// program has none, in which case upgrade requests get an HTTP error answer.
using WebSocketServerFactory =
    std::function<std::shared_ptr<IWebSocketServer>(Router* router, const std::string& host, int port)>;

// "/realtime", "/logs/stream", "/spans/stream" and "/traces/stream", alone or
// after one of the prefixes "/api/v0", "/api/v1", "/v0", "/v1".
bool is_websocket_path(std::string_view path);

}  // namespace nimbo
