#pragma once
// One port, two protocols: the front server accepts every connection and hands
// WebSocket upgrades to the WebSocket server; everything else is served by a
// routed HTTP server that holds the routes but never listens itself.

#include <atomic>
#include <functional>

#include <httplib.h>

namespace nimbo {

class RoutedHttpServer : public httplib::Server {
public:
    // Lets the keep-alive loop treat this server as listening while the front
    // server's socket is open; INVALID_SOCKET ends open connections after
    // their current request.
    void set_server_socket(socket_t sock) { svr_sock_ = sock; }
    socket_t server_socket() const { return svr_sock_; }

    // Serves an accepted connection (keep-alive, routing, responses), then
    // shuts it down and closes it.
    bool serve_socket(socket_t sock);

private:
    bool wait_for_next_request(socket_t sock) const;
};

class UpgradableFrontServer : public httplib::Server {
public:
    using UpgradeHandler = std::function<bool(socket_t)>;

    UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler);
    ~UpgradableFrontServer() override = default;

    // The listening socket after a successful bind_to_port.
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
