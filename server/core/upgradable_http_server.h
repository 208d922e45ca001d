#pragma once
// One port, two protocols: the front server accepts every connection and hands
// WebSocket upgrades to the WebSocket server; everything else is served by a
// routed HTTP server that holds the routes but never listens itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <httplib.h>

#include "server/core/connection_stream.h"

namespace nimbo {

class RoutedHttpServer : public httplib::Server {
public:
    RoutedHttpServer();

    // Lets the keep-alive loop treat this server as listening while the front
    // server's socket is open; INVALID_SOCKET ends open connections after
    // their current request, and idle ones at once.
    void set_server_socket(socket_t sock);
    socket_t server_socket() const { return svr_sock_; }
    // For a stop: requests still being answered get this long before their
    // reads and writes fail.
    void abort_connections_after(std::chrono::milliseconds grace);

    // The longest a request head may take to arrive; 30 s by default.
    void set_request_head_timeout(std::chrono::milliseconds timeout) { head_timeout_ = timeout; }
    // The largest request body accepted, in bytes; 0 (the default) follows
    // request_body_limit().
    void set_request_body_limit(uint64_t bytes) { body_limit_ = bytes; }

    // Waits up to the keep-alive time for a new connection's first byte;
    // false when none came or the server is ending.
    bool wait_for_first_byte(socket_t sock) const;
    // Serves an accepted connection (keep-alive, routing, responses), then
    // shuts it down and closes it.
    bool serve_socket(socket_t sock);

private:
    enum class Served { KeepAlive, Closed, Unread };

    Served serve_requests(ConnectionStream& stream);
    Served serve_one(ConnectionStream& stream, bool last);
    uint64_t body_limit() const;
    void close_connection(socket_t sock, bool unread) const;

    ConnectionControl control_;
    std::chrono::milliseconds head_timeout_{30000};
    uint64_t body_limit_ = 0;
};

class UpgradableFrontServer : public httplib::Server {
public:
    using UpgradeHandler = std::function<bool(socket_t)>;

    UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler);
    ~UpgradableFrontServer() override = default;

    // Binds and listens with the system's largest accept backlog, so a burst
    // of connections is queued rather than reset. Port 0 binds any free port.
    // The bound port, or -1.
    int bind_listening(const std::string& host, int port);
    // The listening socket after a successful bind.
    socket_t listening_socket() const { return svr_sock_; }

    // Closes the listening socket whether or not the accept loop has started
    // yet, which ends that loop; a later bind is refused by stopped().
    void stop_listening();
    bool stopped() const { return stopped_; }

private:
    bool process_and_close_socket(socket_t sock) override;

    RoutedHttpServer* routed_;
    UpgradeHandler upgrade_handler_;
    std::atomic<bool> stopped_{false};
};

// True when the first bytes of the connection form a WebSocket upgrade request
// for a WebSocket endpoint; consumes nothing.
bool sniff_websocket_upgrade(socket_t sock);

// Socket options of every listening socket: address reuse for restarts (but
// never a shared port) and close-on-exec so children do not inherit it.
void listening_socket_options(socket_t sock);

}  // namespace nimbo
