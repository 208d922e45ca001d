#pragma once
// The server's network presence: one HTTP server pair per address of the
// configured host (IPv4 and IPv6), the WebSocket server and the discovery
// beacon. start() blocks the calling thread until the listener stops.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server/core/upgradable_http_server.h"
#include "server/websocket_handoff.h"

namespace nimbo {

class RuntimeConfig;
class Router;

// The UDP discovery beacon as the listener drives it.
class DiscoveryBeacon {
public:
    struct Target {
        std::string address;
        std::string broadcast;
    };
    virtual ~DiscoveryBeacon() = default;
    // Private IPv4 networks, reachable through the bound addresses, to
    // announce on; empty when there is none.
    virtual std::vector<Target> broadcast_targets(const std::vector<std::string>& bound_addresses) = 0;
    // Does nothing while already running.
    virtual void start(int udp_port, int server_port, int interval_seconds,
                       const std::vector<std::string>& bound_addresses) = 0;
    virtual void stop() = 0;
};

class HttpListener {
public:
    using MountCallback = std::function<void(httplib::Server&)>;
    using ShutdownCallback = std::function<void()>;

    HttpListener(RuntimeConfig* config, Router* router, MountCallback mount_routes, ShutdownCallback on_shutdown,
                 bool has_api_key, bool has_admin_key, std::unique_ptr<DiscoveryBeacon> beacon = nullptr,
                 WebSocketServerFactory websocket_factory = {});
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds and serves until a stop request or a fatal condition; throws when
    // the host resolves to no address.
    void start();
    // True for the one caller that stopped a running listener.
    bool stop();
    // Applies a changed port, host, WebSocket port or broadcast setting. A
    // port or host that cannot be resolved or bound leaves the listener on
    // its current address and throws, so the setting is not kept.
    void rebind();

    int websocket_port() const;
    int port() const { return port_; }
    bool fatal_error() const { return fatal_; }
    bool is_running() const { return running_; }

    std::atomic<bool> stop_requested{false};

    static std::string resolve_host_to_ip(int family, const std::string& host);

private:
    struct BindTally {
        int expected = 0;
        std::atomic<long> finished{0};
        std::atomic<bool> failed{false};
    };

    void create_servers();
    void warn_if_unsecured(const std::string& host, const std::string& addr4, const std::string& addr6) const;
    void start_beacon();
    std::vector<std::string> bound_addresses() const;
    void stop_beacon();
    void stop_servers();
    void join_server_threads();
    void run_server_thread(UpgradableFrontServer* front, RoutedHttpServer* routed, int family,
                           const std::string& address, int port, BindTally& tally);
    std::shared_ptr<IWebSocketServer> current_websocket_server() const;
    void replace_websocket_server(std::shared_ptr<IWebSocketServer> server);
    bool bind_cycle(const std::string& host, const std::string& addr4, const std::string& addr6);
    void check_bindable(const std::string& host, int new_port) const;

    RuntimeConfig* config_;
    Router* router_;
    MountCallback mount_routes_;
    ShutdownCallback on_shutdown_;
    bool has_api_key_;
    bool has_admin_key_;
    WebSocketServerFactory websocket_factory_;

    std::mutex rebind_mutex_;
    std::atomic<int> port_{0};
    std::string host_;
    mutable std::mutex host_mutex_;
    int websocket_port_ = 0;
    bool broadcast_ = true;

    // Guards the four server objects against a stop or rebind from a request
    // thread while the run loop replaces them.
    std::mutex servers_mutex_;
    std::unique_ptr<RoutedHttpServer> ipv4_routed_;
    std::unique_ptr<RoutedHttpServer> ipv6_routed_;
    std::unique_ptr<UpgradableFrontServer> ipv4_front_;
    std::unique_ptr<UpgradableFrontServer> ipv6_front_;
    std::thread ipv4_thread_;
    std::thread ipv6_thread_;

    // Shared with the hand-off callback, so a replacement never frees a
    // server that a worker is handing a socket to.
    mutable std::mutex websocket_mutex_;
    std::shared_ptr<IWebSocketServer> websocket_server_;

    std::unique_ptr<DiscoveryBeacon> beacon_;

    std::atomic<bool> running_{false};
    // Server threads whose accept loop has not ended yet.
    std::atomic<int> live_threads_{0};
    std::atomic<bool> rebind_requested_{false};
    std::atomic<bool> fatal_{false};
    // Addresses of the current bind cycle, to tell our own sockets from a
    // foreign holder when a rebind is checked; guarded by host_mutex_.
    std::string bound_addr4_;
    std::string bound_addr6_;
    std::atomic<int> bound_port_{0};
};

}  // namespace nimbo
