#pragma once
// The server's network presence: one HTTP server pair per address of the
// configured host (IPv4 and IPv6), the WebSocket server and the discovery
// beacon. start() blocks the calling thread until the listener stops.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/front/websocket_handoff.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace nimbo {

class RoutedHttpServer;
class RuntimeConfig;
class Router;
class UpgradableFrontServer;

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

// What the listener sets on each front it serves and on the front's routed
// server: workers for the process's CPUs, the read and write time-outs, the
// keep-alive cap and no Nagle.
void configure_front(UpgradableFrontServer& front, RoutedHttpServer& routed);

class HttpListener {
public:
    using MountCallback = std::function<void(RoutedHttpServer&)>;
    using ShutdownCallback = std::function<void()>;

    struct Options {
        RuntimeConfig* config = nullptr;  // never null
        Router* router = nullptr;         // handed to the WebSocket factory; may be null
        MountCallback mount_routes;
        ShutdownCallback on_shutdown;
        // An API key guards the routes: no warning about a listener reachable from other hosts.
        bool has_api_key = false;
        bool has_admin_key = false;
        std::unique_ptr<DiscoveryBeacon> beacon{};   // none: nothing is broadcast
        WebSocketServerFactory websocket_factory{};  // none: no WebSocket server
    };

    explicit HttpListener(Options options);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds and serves until a stop request or a fatal condition; throws when
    // the host resolves to no address.
    void start();
    // True for the one caller that stopped a running listener. New
    // connections are refused and idle ones close; requests being answered
    // go on until end_connections.
    bool stop();
    // After stop: the requests still being answered get kShutdownGrace, then
    // their connections close. The stopping server calls it once it has
    // ended the requests of its models, so that those answer in full.
    void end_connections();
    static constexpr std::chrono::seconds kShutdownGrace{5};
    // Applies a changed port, host, WebSocket port or broadcast setting. A
    // port or host that cannot be resolved or bound leaves the listener on
    // its current address and throws, so the setting is not kept.
    void rebind();

    int websocket_port() const;
    int port() const { return port_; }
    bool fatal_error() const { return fatal_; }
    bool is_running() const { return running_; }

    // Set (or cleared) through request_stop, which also wakes the serving loop.
    std::atomic<bool> stop_requested{false};
    // Asks the serving loop to end, or clears the request; safe in a signal handler.
    void request_stop(bool value);

    // The host's first address of the family; empty for none, with a
    // warning (unless told not to) when a name has no such address.
    static std::string resolve_host_to_ip(int family, const std::string& host, bool warn = true);
    // True, after writing the refusal a server started on a busy port gives,
    // when another program accepts connections on the host's port.
    static bool report_port_in_use(const std::string& host, int port);

private:
    // What a host resolved to: at most one address per family, empty for none.
    struct HostAddresses {
        std::string host;
        std::string ipv4;
        std::string ipv6;
        bool empty() const { return ipv4.empty() && ipv6.empty(); }
        int count() const { return (ipv4.empty() ? 0 : 1) + (ipv6.empty() ? 0 : 1); }
    };
    // The addresses and port of a finished bind cycle, to fall back to when a
    // live change cannot be bound.
    struct ServedAddress {
        HostAddresses addresses;
        int port = 0;
    };
    struct BindTally {
        int expected = 0;
        std::atomic<long> finished{0};
        std::atomic<bool> failed{false};
    };
    // One server thread's share of a bind cycle; the tally is shared with the
    // cycle, which may end before the thread does.
    struct ServerJob {
        UpgradableFrontServer* front;
        RoutedHttpServer* routed;
        int family;
        std::string address;
        int port;
        std::shared_ptr<BindTally> tally;
    };
    // How a bind cycle ended.
    enum class CycleEnd { Stopped, BindFailed, ListenFailed, Rebind, Ended };

    static HostAddresses resolve_host(const std::string& host);
    void create_servers();
    void warn_if_unsecured(const HostAddresses& target) const;
    std::string current_host() const;
    void set_host(const std::string& host);

    // The states of start(), in order.
    HostAddresses resolve_start_host();
    bool report_busy_port(const HostAddresses& target);
    static bool report_busy_address(const HostAddresses& target, int port);
    void begin_running(const HostAddresses& target);
    CycleEnd bind_cycle(const HostAddresses& target);
    HostAddresses fall_back(const HostAddresses& failed, const ServedAddress& previous);
    std::optional<HostAddresses> prepare_rebind(const ServedAddress& served);
    void end_run(CycleEnd end, const std::string& host);

    void start_server_threads(const HostAddresses& target, const std::shared_ptr<BindTally>& tally);
    void wait_for_binds(const BindTally& tally) const;
    void wait_while_serving(const BindTally& tally) const;
    // Ends the serving loop's current wait; async-signal-safe.
    void wake() const;
    void run_server_thread(const ServerJob& job);
    // One line, once the listener serves: the address a browser or client reaches it at.
    void log_reachable(const HostAddresses& target) const;
    void start_beacon();
    std::vector<std::string> bound_addresses() const;
    void stop_beacon();
    // Ends the accept loops and, after their current request, every connection.
    void stop_servers();
    void join_server_threads();
    // After a stop: end_connections, then the server threads are joined.
    void end_server_threads();

    std::shared_ptr<IWebSocketServer> current_websocket_server() const;
    // The server it replaced, for the caller to stop: a hand-off still
    // holding it keeps it alive until it returns.
    std::shared_ptr<IWebSocketServer> replace_websocket_server(std::shared_ptr<IWebSocketServer> server);
    void restart_websocket_server();
    void apply_broadcast_change();
    void check_bindable(const std::string& host, int new_port) const;
    void check_websocket_bindable(const std::string& host, int http_port, int ws_port) const;

    RuntimeConfig* config_;
    Router* router_;
    MountCallback mount_routes_;
    ShutdownCallback on_shutdown_;
    bool has_api_key_;
    bool has_admin_key_;
    WebSocketServerFactory websocket_factory_;

    std::mutex rebind_mutex_;
    std::atomic<int> port_{0};
    std::string host_;  // guarded by host_mutex_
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
    utils::WorkerThread ipv4_thread_;
    utils::WorkerThread ipv6_thread_;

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
    // An eventfd that ends the serving loop's wait: written on a stop request,
    // a rebind and the end of a server thread, so an idle server sleeps.
    utils::UniqueFd wake_fd_;
    // Addresses of the current bind cycle, to tell our own sockets from a
    // foreign holder when a rebind is checked; guarded by host_mutex_.
    std::string bound_addr4_;
    std::string bound_addr6_;
    std::atomic<int> bound_port_{0};
};

}  // namespace nimbo
