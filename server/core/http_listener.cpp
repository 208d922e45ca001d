/*
 * Serves the routes on up to one IPv4 and one IPv6 address, and can move them to another host or
 * port while running. start() holds the run loop: a pass launches a thread per resolved address,
 * waits for the binds, then sleeps until a stop, a failure or a rebind. stop() and rebind() work
 * from other threads: they stop the fronts, which ends the accept loops, and the run loop joins
 * the threads and then returns or builds new servers. A front server does the listening for a
 * routed server that holds the routes, and offers sockets to the WebSocket server through a
 * callback.
 */
#include "server/core/http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/utils/log.h"
#include "server/utils/platform/network_posix.h"

namespace nimbo {

namespace {

constexpr int kBeaconUdpPort = 13305;
constexpr int kBeaconIntervalSeconds = 2;

// Four threads per core, kept within 32 to 256: 4 cores give 16, raised to 32; 16 cores give 64;
// 100 cores give 400, cut to 256. hardware_concurrency() may return 0 when the count is unknown,
// which also ends up as 32.
size_t worker_count() {
    const size_t hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(4 * hw, 32, 256);
}

std::string family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// IPv6 addresses contain colons themselves, so they are bracketed to set the port apart: "::1"
// with 8000 becomes "[::1]:8000".
std::string address_with_port(int family, const std::string& address, int port) {
    if (family == AF_INET6) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

bool is_loopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// 400 tells the client that its request was of the wrong kind for a running WebSocket server; 503
// tells it that no such server is running at all.
void answer_websocket_unavailable(const httplib::Request&, httplib::Response& res, bool running) {
    res.status = running ? 400 : 503;
    const nlohmann::json body = {{"error", running ? "This endpoint only accepts WebSocket upgrade requests"
                                                   : "WebSocket server is not available"}};
    res.set_content(body.dump(), "application/json");
}

// Tries to bind (not listen) a fresh socket to the address; errno on failure.
int try_bind(int family, const std::string& address, int port) {
    const int sock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    // On Linux, SO_REUSEADDR lets the probe pass when only old connections in TIME_WAIT remain on
    // the port; a socket still listening there gives EADDRINUSE all the same.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int rc;
    // V6ONLY keeps the IPv6 probe off the IPv4 side. Without it, probing "::" could collide with
    // an IPv4 listener on the same port and report a conflict that separate sockets per family do
    // not have.
    if (family == AF_INET6) {
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr) != 1) {
            ::close(sock);
            return EINVAL;
        }
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
            ::close(sock);
            return EINVAL;
        }
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    // errno is saved before close(), which may overwrite it.
    const int err = rc == 0 ? 0 : errno;
    ::close(sock);
    return err;
}

}  // namespace

// Copies port, host, WebSocket port and broadcast out of the config; rebind() later compares the
// config with these copies to find what changed. config and router are kept as raw pointers and
// must outlive the listener. Nothing is bound yet: that waits for start().
HttpListener::HttpListener(RuntimeConfig* config, Router* router, MountCallback mount_routes,
                           ShutdownCallback on_shutdown, bool has_api_key, bool has_admin_key,
                           std::unique_ptr<DiscoveryBeacon> beacon, WebSocketServerFactory websocket_factory)
    : config_(config),
      router_(router),
      mount_routes_(std::move(mount_routes)),
      on_shutdown_(std::move(on_shutdown)),
      has_api_key_(has_api_key),
      has_admin_key_(has_admin_key),
      websocket_factory_(std::move(websocket_factory)),
      beacon_(std::move(beacon)) {
    port_ = config_->port();
    host_ = config_->host();
    websocket_port_ = config_->websocket_port();
    broadcast_ = config_->broadcast();
    create_servers();
    if (websocket_factory_) replace_websocket_server(websocket_factory_(router_, config_->host(), websocket_port_));
}

// Joins the threads before any server is freed, since they run on raw pointers to them. The fronts
// go before the routed servers because each front holds a raw pointer to its routed one.
HttpListener::~HttpListener() {
    stop();
    join_server_threads();
    replace_websocket_server(nullptr);
    beacon_.reset();
    ipv4_front_.reset();
    ipv6_front_.reset();
    ipv4_routed_.reset();
    ipv6_routed_.reset();
}

// Take one copy and do both the test and the call on it. Two calls could return different servers
// if a replacement comes in between.
std::shared_ptr<IWebSocketServer> HttpListener::current_websocket_server() const {
    std::lock_guard<std::mutex> lock(websocket_mutex_);
    return websocket_server_;
}

// Swaps under the lock but stops the old server after releasing it, so workers that call
// current_websocket_server() do not wait for the shutdown. nullptr just removes the server.
void HttpListener::replace_websocket_server(std::shared_ptr<IWebSocketServer> server) {
    std::shared_ptr<IWebSocketServer> old;
    {
        std::lock_guard<std::mutex> lock(websocket_mutex_);
        old = std::move(websocket_server_);
        websocket_server_ = std::move(server);
    }
    // A hand-off still holding the old server keeps it alive until it returns.
    if (old) old->stop();
}

// Reports the port the server itself gives, not the configured one in websocket_port_; 0 means
// there is no server or it is not running.
int HttpListener::websocket_port() const {
    auto ws = current_websocket_server();
    return ws && ws->is_running() ? ws->port() : 0;
}

// Builds a fresh set of four servers, in the constructor and again before each new bind cycle.
// Threads of the previous cycle must be joined first, as the old objects are destroyed here.
// mount_routes_ runs with servers_mutex_ held, so it must not get to stop_servers() on the same
// thread: the mutex is not recursive.
void HttpListener::create_servers() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    ipv4_front_.reset();
    ipv6_front_.reset();
    ipv4_routed_ = std::make_unique<RoutedHttpServer>();
    ipv6_routed_ = std::make_unique<RoutedHttpServer>();
    // Looks the server up for each socket rather than capturing it, so the callback follows a
    // replacement. It yields false when there is no server, it is not running, or it declines the
    // socket.
    auto hand_off = [this](socket_t sock) {
        auto ws = current_websocket_server();
        return ws && ws->is_running() && ws->adopt_socket(sock);
    };
    ipv4_front_ = std::make_unique<UpgradableFrontServer>(ipv4_routed_.get(), hand_off);
    ipv6_front_ = std::make_unique<UpgradableFrontServer>(ipv6_routed_.get(), hand_off);

    const size_t n = worker_count();
    for (httplib::Server* server : std::initializer_list<httplib::Server*>{ipv4_front_.get(), ipv6_front_.get(),
                                                                           ipv4_routed_.get(), ipv6_routed_.get()}) {
        // httplib calls this when a server starts to listen and owns the pool it gets back. Each
        // server has its own pool; n is captured by value because the callback outlives this
        // function.
        server->new_task_queue = [n] {
            LOG_DEBUG("Server") << "Creating new thread pool with " << n << " threads";
            return new httplib::ThreadPool(n);
        };
        // Timeouts are given as seconds and microseconds: 30 s for reads and 300 s for writes. A
        // connection is closed after 100 requests.
        server->set_read_timeout(30, 0);
        server->set_write_timeout(300, 0);
        server->set_keep_alive_max_count(100);
    }
    // Routes go on the routed servers, not the fronts, so mount_routes_ runs twice per call and
    // again after each rebind; it has to be repeatable. The pattern below matches "/realtime" as
    // well as "/v1/logs/stream".
    for (RoutedHttpServer* routed : {ipv4_routed_.get(), ipv6_routed_.get()}) {
        // Upgrade requests that were not handed over still get a clear answer.
        routed->Get("(/api/v0|/api/v1|/v0|/v1)?/(realtime|logs/stream|spans/stream|traces/stream)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        auto ws = current_websocket_server();
                        answer_websocket_unavailable(req, res, ws && ws->is_running());
                    });
        mount_routes_(*routed);
    }
}

std::string HttpListener::resolve_host_to_ip(int family, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        LOG_WARNING("Server") << "resolution failed for " << host << " no " << family_name(family)
                              << " resolution found.";
        if (result) ::freeaddrinfo(result);
        return "";
    }
    std::string text;
    // Sized for the longer IPv6 text, so it fits both families. If inet_ntop fails, text stays
    // empty and the family counts as unresolved.
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (result->ai_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(result->ai_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, buffer, sizeof(buffer))) text = buffer;
    } else if (result->ai_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(result->ai_addr);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof(buffer))) text = buffer;
    }
    ::freeaddrinfo(result);
    return text;
}

void HttpListener::warn_if_unsecured(const std::string& host, const std::string& addr4,
                                     const std::string& addr6) const {
    const bool all_loopback = (addr4.empty() || is_loopback(addr4)) && (addr6.empty() || is_loopback(addr6));
    if (all_loopback || has_api_key_) return;
    if (has_admin_key_) {
        LOG_WARNING("Server") << "Serving on non-loopback host '" << host
                              << "' with only an admin API key set. The /internal/* control endpoints are "
                                 "protected, but the inference and model-management endpoints (/api, /v0, /v1) "
                                 "are reachable from other machines unauthenticated. Set NIMBARI_API_KEY to "
                                 "secure them.";
        return;
    }
    LOG_WARNING("Server") << "Serving on non-loopback host '" << host
                          << "' without an API key. All endpoints, including the /internal/* control endpoints, "
                             "are reachable from other machines unauthenticated. Set NIMBARI_API_KEY to secure all "
                             "endpoints; NIMBARI_ADMIN_API_KEY on its own only secures the /internal/* control "
                             "endpoints.";
}

// Body of one listener thread. tally.finished goes up once on each path, as soon as the outcome of
// the bind is known and not when the thread ends. failed is set before finished, so once start()
// has counted the threads it also sees a failed bind.
void HttpListener::run_server_thread(UpgradableFrontServer* front, RoutedHttpServer* routed, int family,
                                     const std::string& address, int port, BindTally& tally) {
    // Lowers live_threads_ on every way out of the function, early returns included; start()
    // relies on the count to reach 0.
    struct Live {
        std::atomic<int>& count;
        ~Live() { --count; }
    } live{live_threads_};
    const std::string where = address_with_port(family, address, port);
    LOG_INFO("Server") << "Binding " << family_name(family) << " HTTP server to " << where << "...";
    if (!front->bind_to_port(address, port)) {
        LOG_ERROR("Server") << "Failed to bind " << family_name(family) << " HTTP server to " << where;
        tally.failed = true;
        ++tally.finished;
        return;
    }
    if (front->stopped()) {
        // Stopped while binding: give the socket back at once.
        front->stop_listening();
        ++tally.finished;
        return;
    }
    routed->set_server_socket(front->listening_socket());
    LOG_INFO("Server") << family_name(family) << " HTTP server listening on " << where;
    ++tally.finished;
    const bool ok = front->listen_after_bind();
    // A false result after a requested stop is no failure. Only an accept loop that breaks off by
    // itself sets failed, which start() notices while it is serving.
    if (!ok && !front->stopped()) {
        LOG_ERROR("Server") << family_name(family) << " HTTP server listen_after_bind() failed";
        tally.failed = true;
    }
}

void HttpListener::join_server_threads() {
    if (ipv4_thread_.joinable()) ipv4_thread_.join();
    if (ipv6_thread_.joinable()) ipv6_thread_.join();
}

// Ends the accept loops but does not join, so a request thread may call it; joining is left to
// start() and the destructor. The routed servers drop their copy of the listening socket first, so
// they do not keep a descriptor number that the system may give out again.
void HttpListener::stop_servers() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (RoutedHttpServer* routed : {ipv4_routed_.get(), ipv6_routed_.get()}) {
        if (routed) routed->set_server_socket(INVALID_SOCKET);
    }
    if (ipv4_front_) ipv4_front_->stop_listening();
    if (ipv6_front_) ipv6_front_->stop_listening();
}

// The addresses are recorded before the binds are tried, so they are those the current cycle asked
// for. The list is empty before the first cycle.
std::vector<std::string> HttpListener::bound_addresses() const {
    std::lock_guard<std::mutex> lock(host_mutex_);
    std::vector<std::string> addresses;
    if (!bound_addr4_.empty()) addresses.push_back(bound_addr4_);
    if (!bound_addr6_.empty()) addresses.push_back(bound_addr6_);
    return addresses;
}

// Targets are looked up before the broadcast setting is read, so a host without any logs the
// notice whatever the setting is.
void HttpListener::start_beacon() {
    const auto bound = bound_addresses();
    const auto targets = beacon_ ? beacon_->broadcast_targets(bound) : std::vector<DiscoveryBeacon::Target>{};
    if (targets.empty()) {
        LOG_INFO("Server") << "Unable to broadcast my existance please use a RFC1918 IPv4,\n"
                           << "or hostname that resolves to RFC1918 IPv4.";
        return;
    }
    if (config_->broadcast()) {
        std::cout << "[Server] [Net Broadcast] Broadcasting on " << targets.size() << " RFC1918 interface(s):";
        for (const auto& target : targets) std::cout << " " << target.address << " (bcast " << target.broadcast << ")";
        std::cout << std::endl;
        beacon_->start(kBeaconUdpPort, port_, kBeaconIntervalSeconds, bound);
    } else {
        LOG_INFO("Server") << "Broadcasting disabled by configuration or CLI option";
    }
}

void HttpListener::stop_beacon() {
    if (beacon_) beacon_->stop();
}

// Resolves the host, checks the port, then loops over bind cycles on the calling thread. It
// returns normally on a fatal condition too, so callers have to check fatal_error() afterwards.
void HttpListener::start() {
    std::string host = config_->host();
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        host_ = host;
    }
    LOG_INFO("Server") << "Starting HTTP server on " << host << ":" << port_;
    std::string addr4 = resolve_host_to_ip(AF_INET, host);
    std::string addr6 = resolve_host_to_ip(AF_INET6, host);
    LOG_INFO("Server") << "Host resolution: IPv4=" << (addr4.empty() ? "(none)" : addr4)
                       << ", IPv6=" << (addr6.empty() ? "(none)" : addr6);
    if (addr4.empty() && addr6.empty()) {
        throw std::runtime_error("Failed to resolve host '" + host + "' to any address. Cannot start server.");
    }

    // Checked before any thread starts, to give a clear message for the common case of a second
    // instance. running_ is still false here, so this exit does not go through on_shutdown_.
    std::string busy;
    if (!addr4.empty() && utils::is_port_in_use(AF_INET, addr4, port_)) {
        busy = addr4;
    } else if (!addr6.empty() && utils::is_port_in_use(AF_INET6, addr6, port_)) {
        busy = addr6;
    }
    if (!busy.empty()) {
        const std::string message = "Port " + std::to_string(port_) + " on " + busy +
                                    " is already in use. Another Nimbari server (nimbarid) is likely already "
                                    "running on this port. This instance will now exit.";
        std::cerr << "[Server] ERROR: " << message << std::endl;
        LOG_ERROR("Server") << message;
        fatal_ = true;
        return;
    }

    warn_if_unsecured(host, addr4, addr6);
    // Set before the first bind, since stop() and rebind() act on the servers only while it is
    // true. A stop during binding would otherwise be ignored.
    running_ = true;
    if (auto ws = current_websocket_server()) {
        if (ws->start()) {
            LOG_INFO("Server") << "WebSocket server started on port " << ws->port();
        } else {
            LOG_WARNING("Server") << "Failed to start WebSocket server";
        }
    }

    // The address last served, to fall back to when a rebind cannot bind.
    std::string previous_host;
    int previous_port = 0;
    bool rebinding = false;
    // One pass is one bind cycle. Each way out of a pass joins the threads first, because they
    // hold a reference to the tally on this stack frame and because assigning to a thread that is
    // still joinable would terminate the process.
    while (true) {
        if (stop_requested) {
            LOG_INFO("Server") << "Shutdown requested, stopping server...";
            on_shutdown_();
            join_server_threads();
            return;
        }
        BindTally tally;
        tally.expected = (addr4.empty() ? 0 : 1) + (addr6.empty() ? 0 : 1);
        // rebind() may change port_ during the cycle. The copy keeps both threads on the same port
        // and later tells which port was really served.
        const int cycle_port = port_;
        bound_port_ = cycle_port;
        {
            std::lock_guard<std::mutex> lock(host_mutex_);
            bound_addr4_ = addr4;
            bound_addr6_ = addr6;
        }
        {
            std::lock_guard<std::mutex> lock(servers_mutex_);
            // Set before the threads exist, because each one lowers it on exit; setting it
            // afterwards could overwrite a decrement.
            live_threads_ = tally.expected;
            if (!addr4.empty()) {
                ipv4_thread_ =
                    std::thread([this, front = ipv4_front_.get(), routed = ipv4_routed_.get(), addr4, cycle_port,
                                 &tally] { run_server_thread(front, routed, AF_INET, addr4, cycle_port, tally); });
            }
            if (!addr6.empty()) {
                ipv6_thread_ =
                    std::thread([this, front = ipv6_front_.get(), routed = ipv6_routed_.get(), addr6, cycle_port,
                                 &tally] { run_server_thread(front, routed, AF_INET6, addr6, cycle_port, tally); });
            }
        }
        while (tally.finished < tally.expected && !stop_requested && !rebind_requested_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (tally.failed && rebinding && !stop_requested) {
            // A live change to an address that cannot be bound: go back to the
            // address that was served before instead of ending the process.
            stop_servers();
            join_server_threads();
            LOG_ERROR("Server") << "Could not bind " << host << ":" << cycle_port << "; staying on " << previous_host
                                << ":" << previous_port;
            host = previous_host;
            port_ = previous_port;
            {
                std::lock_guard<std::mutex> lock(host_mutex_);
                host_ = host;
            }
            addr4 = resolve_host_to_ip(AF_INET, host);
            addr6 = resolve_host_to_ip(AF_INET6, host);
            // Cleared so that a second failure, now on the old address, takes the fatal branch
            // below instead of falling back to the same address over and over.
            rebinding = false;
            create_servers();
            continue;
        }
        if (tally.failed) {
            LOG_ERROR("Server") << "Could not start HTTP listeners for every address resolved for host '" << host
                                << "' (bind or listen failure). Server startup aborted.";
            // Comes before the join: with two addresses one listener may have bound and still be
            // accepting, and the join would wait for it until the callback has the servers
            // stopped.
            on_shutdown_();
            join_server_threads();
            fatal_ = true;
            return;
        }
        if (running_ && !stop_requested && !rebind_requested_) start_beacon();
        // Serving phase, polled every 100 ms. A direct stop() need not set stop_requested: it ends
        // the accept loops, the count falls to 0 and the loop is left that way.
        while (live_threads_ > 0 && !stop_requested && !rebind_requested_ && !tally.failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stop_requested) {
            LOG_INFO("Server") << "Shutdown requested, stopping server...";
            on_shutdown_();
            join_server_threads();
            return;
        }
        if (tally.failed) {
            LOG_ERROR("Server") << "An HTTP listener stopped unexpectedly. Server exiting.";
            on_shutdown_();
            join_server_threads();
            fatal_ = true;
            return;
        }
        join_server_threads();
        // The threads ended without a failure and no rebind was asked for, so this was a plain
        // stop().
        if (!rebind_requested_) return;
        // Kept for the fallback. cycle_port is used because port_ already holds the new value:
        // moving from 8000 to 9000, previous_port is 8000 and port_ 9000.
        previous_host = host;
        previous_port = cycle_port;
        rebinding = true;
        host = config_->host();
        addr4 = resolve_host_to_ip(AF_INET, host);
        addr6 = resolve_host_to_ip(AF_INET6, host);
        // check_bindable() resolved this name a moment ago, but a lookup can fail the second time.
        // The old address is then served again, and rebinding is cleared as there is nothing
        // further to fall back to.
        if (addr4.empty() && addr6.empty()) {
            LOG_ERROR("Server") << "Failed to resolve host '" << host << "'; staying on " << previous_host << ":"
                                << previous_port;
            host = previous_host;
            port_ = previous_port;
            addr4 = resolve_host_to_ip(AF_INET, host);
            addr6 = resolve_host_to_ip(AF_INET6, host);
            rebinding = false;
        }
        {
            std::lock_guard<std::mutex> lock(host_mutex_);
            host_ = host;
        }
        warn_if_unsecured(host, addr4, addr6);
        LOG_INFO("Server") << "Rebinding to " << host << ":" << port_ << "...";
        // Has to be cleared before the next pass, where a flag still set would end both wait loops
        // at once.
        rebind_requested_ = false;
        create_servers();
    }
}

bool HttpListener::stop() {
    // The atomic exchange lets exactly one of several concurrent callers do the shutdown; the
    // others get false.
    if (!running_.exchange(false)) return false;
    LOG_INFO("Server") << "Stopping HTTP server...";
    stop_beacon();
    stop_servers();
    // Reset so that a later start() does not leave its loop on the first check.
    stop_requested = false;
    if (auto ws = current_websocket_server()) {
        LOG_INFO("Server") << "Stopping WebSocket server...";
        ws->stop();
    }
    return true;
}

// Throws if the new address could not be served, and changes nothing. Each family is probed with a
// short-lived socket, so success holds only for that moment; start() still handles a bind that
// fails later.
void HttpListener::check_bindable(const std::string& host, int new_port) const {
    const std::string addr4 = resolve_host_to_ip(AF_INET, host);
    const std::string addr6 = resolve_host_to_ip(AF_INET6, host);
    if (addr4.empty() && addr6.empty()) {
        throw std::runtime_error("Failed to resolve host '" + host + "' to any address; keeping the current address");
    }
    std::string bound4;
    std::string bound6;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        bound4 = bound_addr4_;
        bound6 = bound_addr6_;
    }
    for (const auto& [family, address, bound] : {std::tuple<int, std::string, std::string>{AF_INET, addr4, bound4},
                                                 std::tuple<int, std::string, std::string>{AF_INET6, addr6, bound6}}) {
        if (address.empty()) continue;
        // Already held by our own listener, so a probe would report it as taken.
        if (address == bound && new_port == bound_port_) continue;
        const int err = try_bind(family, address, new_port);
        if (err == 0) continue;
        // Our own listener may overlap the new address on the same port; the
        // rebind itself falls back if the address really is taken.
        if (err == EADDRINUSE && new_port == bound_port_ && !bound.empty()) continue;
        throw std::runtime_error("Cannot bind " + address_with_port(family, address, new_port) + ": " +
                                 std::strerror(err) + "; keeping the current address");
    }
}

// Compares the config with the values last applied and restarts only what differs. rebind_mutex_
// lets one caller at a time through. The HTTP part is only requested here: the run loop does the
// new bind after this has returned or while it goes on.
void HttpListener::rebind() {
    std::lock_guard<std::mutex> lock(rebind_mutex_);
    const int new_port = config_->port();
    const std::string new_host = config_->host();
    const int new_ws = config_->websocket_port();
    std::string current_host;
    {
        std::lock_guard<std::mutex> host_lock(host_mutex_);
        current_host = host_;
    }
    const bool port_changed = new_port != port_;
    const bool host_changed = new_host != current_host;
    // Runs before any member is changed, so an exception leaves port_, host_ and the running
    // servers as they were. When not running there is nothing to lose, and the new values are just
    // stored for start().
    if ((port_changed || host_changed) && running_) {
        try {
            check_bindable(new_host, new_port);
        } catch (const std::exception& e) {
            LOG_ERROR("Server") << e.what();
            throw;
        }
    }
    bool restart = false;
    bool ws_restart = false;
    if (port_changed) {
        LOG_INFO("Server") << "Port change requested: " << port_ << " -> " << new_port;
        port_ = new_port;
        restart = true;
    }
    if (host_changed) {
        LOG_INFO("Server") << "Host change requested to: " << new_host;
        {
            std::lock_guard<std::mutex> host_lock(host_mutex_);
            host_ = new_host;
        }
        // The WebSocket server is created with the host as well, so a new host means a new server;
        // a changed HTTP port alone leaves it running.
        ws_restart = running_;
        restart = true;
    }
    if (new_ws != websocket_port_) {
        LOG_INFO("Server") << "Restarting WebSocket server on requested port " << new_ws;
        websocket_port_ = new_ws;
        ws_restart = true;
    }
    if (restart && running_) {
        // Must be set before the servers stop. The run loop would otherwise see its threads end
        // without a request and return from start(). port_ is already updated, as the next cycle
        // reads it.
        rebind_requested_ = true;
        stop_beacon();
        stop_servers();
    }
    if (ws_restart && websocket_factory_ && current_websocket_server()) {
        auto replacement = websocket_factory_(router_, config_->host(), config_->websocket_port());
        // Stops the old server before the new one starts, so the port is given up first when only
        // the host changed. While the listener is not running the new server is left for start()
        // to launch.
        replace_websocket_server(replacement);
        if (running_ && replacement) replacement->start();
    }
    const bool broadcast = config_->broadcast();
    // Handles a change of the setting itself. If only the address changed, the beacon stopped
    // above is started again by the run loop once the new binds are done.
    if (broadcast != broadcast_) {
        broadcast_ = broadcast;
        LOG_INFO("Server") << "Broadcast " << (broadcast ? "enabled" : "disabled");
        if (broadcast) {
            const auto bound = bound_addresses();
            if (beacon_ && running_ && !beacon_->broadcast_targets(bound).empty()) {
                beacon_->start(kBeaconUdpPort, port_, kBeaconIntervalSeconds, bound);
            }
        } else {
            stop_beacon();
        }
    }
}

}  // namespace nimbo
