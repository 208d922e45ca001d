#include "server/front/http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/front/upgradable_http_server.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/machine/process_budget.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/text/url_utils.h"

namespace nimbo {

namespace {

constexpr int kBeaconUdpPort = 13305;
constexpr int kBeaconIntervalSeconds = 2;

// Workers started per CPU this process may run on: enough to keep each CPU
// busy while some wait on a child. More than that only take turns on the same
// CPUs; the loop adds workers while every one is answering (a stream holds
// its worker to its end).
constexpr size_t kWorkersPerCpu = 4;

// The CPUs of the process's affinity: a server pinned to a few cores, or run
// in a container limited to them, sizes itself to those, not to the machine.
size_t worker_count() {
    return std::min(kWorkersPerCpu * static_cast<size_t>(utils::affinity_cpu_count()), ConnectionLoop::kMostWorkers);
}

std::string family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

std::string address_with_port(int family, const std::string& address, int port) {
    if (family == AF_INET6) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

bool is_loopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

bool is_wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

void answer_websocket_unavailable(const httplib::Request&, httplib::Response& res, bool running) {
    res.status = running ? 400 : 503;
    const nlohmann::json body = {{"error", running ? "This endpoint only accepts WebSocket upgrade requests"
                                                   : "WebSocket server is not available"}};
    res.set_content(body.dump(), "application/json");
}

}  // namespace

HttpListener::HttpListener(Options options)
    : config_(options.config),
      router_(options.router),
      mount_routes_(std::move(options.mount_routes)),
      on_shutdown_(std::move(options.on_shutdown)),
      has_api_key_(options.has_api_key),
      has_admin_key_(options.has_admin_key),
      websocket_factory_(std::move(options.websocket_factory)),
      beacon_(std::move(options.beacon)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    port_ = config_->port();
    host_ = config_->host();
    websocket_port_ = config_->websocket_port();
    broadcast_ = config_->broadcast();
    create_servers();
    if (websocket_factory_) replace_websocket_server(websocket_factory_(router_, config_->host(), websocket_port_));
}

HttpListener::~HttpListener() {
    stop();
    end_server_threads();
    if (const auto old = replace_websocket_server(nullptr)) old->stop();
    beacon_.reset();
    ipv4_front_.reset();
    ipv6_front_.reset();
    ipv4_routed_.reset();
    ipv6_routed_.reset();
}

void configure_front(UpgradableFrontServer& front, RoutedHttpServer& routed) {
    front.set_worker_count(worker_count());
    for (httplib::Server* server : {static_cast<httplib::Server*>(&front), static_cast<httplib::Server*>(&routed)}) {
        server->set_read_timeout(30, 0);
        server->set_write_timeout(300, 0);
        // A client that sends many requests on one connection is not made
        // to open new ones every few of them.
        server->set_keep_alive_max_count(1000);
        // A reply goes out as headers then body: with Nagle the body waits for
        // the client's delayed ACK, about 40 ms per request on a kept-alive connection.
        server->set_tcp_nodelay(true);
    }
}

std::shared_ptr<IWebSocketServer> HttpListener::current_websocket_server() const {
    std::lock_guard<std::mutex> lock(websocket_mutex_);
    return websocket_server_;
}

std::shared_ptr<IWebSocketServer> HttpListener::replace_websocket_server(std::shared_ptr<IWebSocketServer> server) {
    std::lock_guard<std::mutex> lock(websocket_mutex_);
    return std::exchange(websocket_server_, std::move(server));
}

int HttpListener::websocket_port() const {
    auto ws = current_websocket_server();
    return ws && ws->is_running() ? ws->port() : 0;
}

void HttpListener::create_servers() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    ipv4_front_.reset();
    ipv6_front_.reset();
    ipv4_routed_ = std::make_unique<RoutedHttpServer>();
    ipv6_routed_ = std::make_unique<RoutedHttpServer>();
    auto hand_off = [this](socket_t sock) {
        auto ws = current_websocket_server();
        return ws && ws->is_running() && ws->adopt_socket(sock);
    };
    ipv4_front_ = std::make_unique<UpgradableFrontServer>(ipv4_routed_.get(), hand_off);
    ipv6_front_ = std::make_unique<UpgradableFrontServer>(ipv6_routed_.get(), hand_off);

    configure_front(*ipv4_front_, *ipv4_routed_);
    configure_front(*ipv6_front_, *ipv6_routed_);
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

std::string HttpListener::resolve_host_to_ip(int family, const std::string& host, bool warn) {
    // An address literal names one family only: nothing to look up, nor to warn about, in the other.
    unsigned char literal[sizeof(in6_addr)];
    const int other = family == AF_INET ? AF_INET6 : AF_INET;
    if (::inet_pton(other, host.c_str(), literal) == 1) return "";
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        // A host of one family only (localhost without an IPv6 address) is common; none at all fails the start.
        if (warn) LOG_INFO("Server") << "No " << family_name(family) << " address for " << host;
        if (result) ::freeaddrinfo(result);
        return "";
    }
    std::string text;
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

HttpListener::HostAddresses HttpListener::resolve_host(const std::string& host) {
    return {host, resolve_host_to_ip(AF_INET, host), resolve_host_to_ip(AF_INET6, host)};
}

std::string HttpListener::current_host() const {
    std::lock_guard<std::mutex> lock(host_mutex_);
    return host_;
}

void HttpListener::set_host(const std::string& host) {
    std::lock_guard<std::mutex> lock(host_mutex_);
    host_ = host;
}

void HttpListener::warn_if_unsecured(const HostAddresses& target) const {
    const auto& [host, addr4, addr6] = target;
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

void HttpListener::run_server_thread(const ServerJob& job) {
    utils::ScopeExit ended([this] {
        --live_threads_;
        wake();
    });
    BindTally& tally = *job.tally;
    const std::string family = family_name(job.family);
    const std::string where = address_with_port(job.family, job.address, job.port);
    LOG_INFO("Server") << "Binding " << family << " HTTP server to " << where << "...";
    if (job.front->bind_listening(job.address, job.port) < 0) {
        LOG_ERROR("Server") << "Failed to bind " << family << " HTTP server to " << where;
        tally.failed = true;
        ++tally.finished;
        return;
    }
    if (job.front->stopped()) {
        // Stopped while binding: give the socket back at once.
        job.front->stop_listening();
        ++tally.finished;
        return;
    }
    job.routed->set_server_socket(job.front->listening_socket());
    LOG_INFO("Server") << family << " HTTP server listening on " << where;
    ++tally.finished;
    bool ok = false;
    try {
        ok = job.front->accept_connections();
    } catch (const std::exception& e) {
        // No descriptor or thread for its workers: a listener that serves nobody is a dead one.
        LOG_ERROR("Server") << family << " HTTP server could not serve connections: " << e.what();
        tally.failed = true;
        return;
    }
    if (!ok && !job.front->stopped()) {
        LOG_ERROR("Server") << family << " HTTP server stopped accepting connections";
        tally.failed = true;
    }
}

void HttpListener::join_server_threads() {
    ipv4_thread_.join();
    ipv6_thread_.join();
}

// Whoever stopped the listener, its own requests end within the grace: a
// stopping server that ended them already keeps its earlier deadline.
void HttpListener::end_server_threads() {
    end_connections();
    join_server_threads();
}

void HttpListener::stop_servers() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (RoutedHttpServer* routed : {ipv4_routed_.get(), ipv6_routed_.get()})
        if (routed) routed->set_server_socket(INVALID_SOCKET);
    if (ipv4_front_) ipv4_front_->stop_listening();
    if (ipv6_front_) ipv6_front_->stop_listening();
}

std::vector<std::string> HttpListener::bound_addresses() const {
    std::lock_guard<std::mutex> lock(host_mutex_);
    std::vector<std::string> addresses;
    if (!bound_addr4_.empty()) addresses.push_back(bound_addr4_);
    if (!bound_addr6_.empty()) addresses.push_back(bound_addr6_);
    return addresses;
}

void HttpListener::log_reachable(const HostAddresses& target) const {
    const bool wildcard = target.host.empty() || target.host == "0.0.0.0" || target.host == "::";
    const std::string host = wildcard ? "localhost" : utils::format_host_for_url(target.host);
    LOG_INFO("Server") << "Nimbari is ready at http://" << host << ":" << bound_port_ << "/ (the API under /v1, its "
                       << "documentation at /v1/docs)";
}

void HttpListener::start_beacon() {
    const auto bound = bound_addresses();
    const auto targets = beacon_ ? beacon_->broadcast_targets(bound) : std::vector<DiscoveryBeacon::Target>{};
    if (targets.empty()) {
        if (!bound.empty() && std::all_of(bound.begin(), bound.end(), is_loopback)) {
            LOG_INFO("Server") << "Not broadcasting: the host " << current_host()
                               << " is a loopback address, which no other machine reaches";
            return;
        }
        LOG_INFO("Server") << "Unable to broadcast my existence: listen on an RFC1918 IPv4 address "
                           << "or a hostname that resolves to one.";
        return;
    }
    if (!config_->broadcast()) {
        LOG_INFO("Server") << "Broadcasting disabled by configuration or CLI option";
        return;
    }
    std::ostringstream line;
    line << "Broadcasting on " << targets.size() << " RFC1918 interface(s):";
    for (const auto& target : targets) line << " " << target.address << " (bcast " << target.broadcast << ")";
    if (std::any_of(bound.begin(), bound.end(), is_wildcard)) line << ", and to 127.0.0.1";
    LOG_INFO("Server") << line.str();
    beacon_->start(kBeaconUdpPort, port_, kBeaconIntervalSeconds, bound);
}

void HttpListener::stop_beacon() {
    if (beacon_) beacon_->stop();
}

// start(): resolving → port probe → running → bind cycles (each one ends in a
// stop, a failure or a rebind to the next cycle) → ended.
void HttpListener::start() {
    HostAddresses target = resolve_start_host();
    if (report_busy_port(target)) return;
    begin_running(target);
    // The address served before a live change, while that change is tried.
    std::optional<ServedAddress> previous;
    for (;;) {
        if (stop_requested) return end_run(CycleEnd::Stopped, target.host);
        const CycleEnd end = bind_cycle(target);
        if (end == CycleEnd::BindFailed && previous && !stop_requested) {
            target = fall_back(target, *previous);
            previous.reset();
            continue;
        }
        if (end != CycleEnd::Rebind) return end_run(end, target.host);
        join_server_threads();
        const ServedAddress served{target, bound_port_};
        if (auto next = prepare_rebind(served)) {
            target = *next;
            previous = served;
        } else {
            target = served.addresses;
            previous.reset();
        }
    }
}

HttpListener::HostAddresses HttpListener::resolve_start_host() {
    const std::string host = config_->host();
    set_host(host);
    LOG_INFO("Server") << "Starting HTTP server on " << host << ":" << port_;
    HostAddresses target = resolve_host(host);
    LOG_INFO("Server") << "Host resolution: IPv4=" << (target.ipv4.empty() ? "(none)" : target.ipv4)
                       << ", IPv6=" << (target.ipv6.empty() ? "(none)" : target.ipv6);
    if (target.empty()) {
        throw std::runtime_error("Failed to resolve host '" + host + "' to any address. Cannot start server.");
    }
    return target;
}

// True, after reporting it and marking the run fatal, when another program
// already accepts connections on the port.
bool HttpListener::report_busy_port(const HostAddresses& target) {
    if (!report_busy_address(target, port_)) return false;
    fatal_ = true;
    return true;
}

bool HttpListener::report_port_in_use(const std::string& host, int port) {
    return report_busy_address(resolve_host(host), port);
}

bool HttpListener::report_busy_address(const HostAddresses& target, int port) {
    std::string busy;
    if (!target.ipv4.empty() && utils::is_port_in_use(AF_INET, target.ipv4, port)) {
        busy = target.ipv4;
    } else if (!target.ipv6.empty() && utils::is_port_in_use(AF_INET6, target.ipv6, port)) {
        busy = target.ipv6;
    }
    if (busy.empty()) return false;
    const std::string message = "Port " + std::to_string(port) + " on " + busy +
                                " is already in use. Another Nimbari server (nimbarid) is likely already "
                                "running on this port. This instance will now exit.";
    // The one line a user starting a second instance must see, whatever the log settings.
    std::cerr << "[Server] ERROR: " << message << std::endl;
    LOG_ERROR("Server") << message;
    return true;
}

void HttpListener::begin_running(const HostAddresses& target) {
    warn_if_unsecured(target);
    running_ = true;
    auto ws = current_websocket_server();
    if (!ws) return;
    if (ws->port() == port_) {
        // The WebSocket server would take the HTTP port before the HTTP server binds it.
        if (websocket_port_ > 0) {
            LOG_WARNING("Server") << "Failed to start WebSocket server: its port " << port_ << " is the HTTP server's";
            return;
        }
        // Chosen automatically before the HTTP port was bound: the new choice
        // passes over the port the old server still holds.
        if (const auto old = replace_websocket_server(websocket_factory_(router_, config_->host(), 0))) old->stop();
        ws = current_websocket_server();
        if (!ws) return;
    }
    if (ws->start()) {
        LOG_INFO("Server") << "WebSocket server started on port " << ws->port();
    } else {
        LOG_WARNING("Server") << "Failed to start WebSocket server";
    }
}

// Binds every address of the target on the current port and serves until a
// stop, a rebind or a failure. The server threads may still run afterwards.
HttpListener::CycleEnd HttpListener::bind_cycle(const HostAddresses& target) {
    auto tally = std::make_shared<BindTally>();
    start_server_threads(target, tally);
    wait_for_binds(*tally);
    if (tally->failed) return CycleEnd::BindFailed;
    if (running_ && !stop_requested && !rebind_requested_) {
        log_reachable(target);
        start_beacon();
    }
    wait_while_serving(*tally);
    if (stop_requested) return CycleEnd::Stopped;
    if (tally->failed) return CycleEnd::ListenFailed;
    return rebind_requested_ ? CycleEnd::Rebind : CycleEnd::Ended;
}

void HttpListener::start_server_threads(const HostAddresses& target, const std::shared_ptr<BindTally>& tally) {
    tally->expected = target.count();
    const int cycle_port = port_;
    bound_port_ = cycle_port;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        bound_addr4_ = target.ipv4;
        bound_addr6_ = target.ipv6;
    }
    std::lock_guard<std::mutex> lock(servers_mutex_);
    live_threads_ = tally->expected;
    if (!target.ipv4.empty()) {
        ipv4_thread_ =
            utils::WorkerThread([this, job = ServerJob{ipv4_front_.get(), ipv4_routed_.get(), AF_INET, target.ipv4,
                                                       cycle_port, tally}] { run_server_thread(job); });
    }
    if (!target.ipv6.empty()) {
        ipv6_thread_ =
            utils::WorkerThread([this, job = ServerJob{ipv6_front_.get(), ipv6_routed_.get(), AF_INET6, target.ipv6,
                                                       cycle_port, tally}] { run_server_thread(job); });
    }
}

void HttpListener::wait_for_binds(const BindTally& tally) const {
    while (tally.finished < tally.expected && !stop_requested && !rebind_requested_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HttpListener::request_stop(bool value) {
    stop_requested.exchange(value);
    wake();
}

void HttpListener::wake() const {
    const uint64_t one = 1;
    if (wake_fd_) {
        [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
    }
}

void HttpListener::wait_while_serving(const BindTally& tally) const {
    // Without the eventfd, a look every 100 ms; with it, a look at each wake-up and once a second.
    const int look_ms = wake_fd_ ? 1000 : 100;
    while (live_threads_ > 0 && !stop_requested && !rebind_requested_ && !tally.failed) {
        pollfd woken{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&woken, 1, look_ms) > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(wake_fd_.get(), &count, sizeof count);
        }
    }
}

// A live change to an address that cannot be bound: go back to the address
// that was served before instead of ending the process.
HttpListener::HostAddresses HttpListener::fall_back(const HostAddresses& failed, const ServedAddress& previous) {
    stop_servers();
    join_server_threads();
    LOG_ERROR("Server") << "Could not bind " << failed.host << ":" << bound_port_ << "; staying on "
                        << previous.addresses.host << ":" << previous.port;
    port_ = previous.port;
    set_host(previous.addresses.host);
    create_servers();
    return previous.addresses;
}

// Sets up the cycle after a rebind request: the configured host, or the
// served one (nothing returned) when the configured host resolves to nothing.
std::optional<HttpListener::HostAddresses> HttpListener::prepare_rebind(const ServedAddress& served) {
    std::optional<HostAddresses> next = resolve_host(config_->host());
    if (next->empty()) {
        LOG_ERROR("Server") << "Failed to resolve host '" << next->host << "'; staying on " << served.addresses.host
                            << ":" << served.port;
        port_ = served.port;
        next.reset();
    }
    const HostAddresses& target = next ? *next : served.addresses;
    set_host(target.host);
    warn_if_unsecured(target);
    LOG_INFO("Server") << "Rebinding to " << target.host << ":" << port_ << "...";
    rebind_requested_ = false;
    create_servers();
    return next;
}

// The one way out of a run that has begun: the shutdown callback for a stop
// or a failure, the server threads joined, fatal after a failure.
void HttpListener::end_run(CycleEnd end, const std::string& host) {
    switch (end) {
    case CycleEnd::Stopped:
        LOG_INFO("Server") << "Shutdown requested, stopping server...";
        break;
    case CycleEnd::BindFailed:
        LOG_ERROR("Server") << "Could not start HTTP listeners for every address resolved for host '" << host
                            << "' (bind or listen failure). Server startup aborted.";
        break;
    case CycleEnd::ListenFailed:
        LOG_ERROR("Server") << "An HTTP listener stopped unexpectedly. Server exiting.";
        break;
    case CycleEnd::Rebind:
    case CycleEnd::Ended:
        join_server_threads();
        return;
    }
    on_shutdown_();
    end_server_threads();
    if (end != CycleEnd::Stopped) fatal_ = true;
}

bool HttpListener::stop() {
    if (!running_.exchange(false)) return false;
    LOG_INFO("Server") << "Stopping HTTP server...";
    stop_beacon();
    // Idle connections close at once; requests in flight go on until end_connections.
    stop_servers();
    stop_requested = false;
    if (auto ws = current_websocket_server()) {
        LOG_INFO("Server") << "Stopping WebSocket server...";
        ws->stop();
    }
    return true;
}

void HttpListener::end_connections() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (RoutedHttpServer* routed : {ipv4_routed_.get(), ipv6_routed_.get()})
        if (routed) routed->abort_connections_after(kShutdownGrace);
}

void HttpListener::check_bindable(const std::string& host, int new_port) const {
    const HostAddresses target = resolve_host(host);
    if (target.empty()) {
        throw std::runtime_error("Failed to resolve host '" + host + "' to any address; keeping the current address");
    }
    std::string bound4;
    std::string bound6;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        bound4 = bound_addr4_;
        bound6 = bound_addr6_;
    }
    const std::tuple<int, const std::string&, const std::string&> families[] = {{AF_INET, target.ipv4, bound4},
                                                                                {AF_INET6, target.ipv6, bound6}};
    for (const auto& [family, address, bound] : families) {
        if (address.empty()) continue;
        if (address == bound && new_port == bound_port_) continue;
        const int err = utils::bind_socket(family, address, new_port, {.reuse_address = true}).error;
        if (err == 0) continue;
        // Our own listener may overlap the new address on the same port; the
        // rebind itself falls back if the address really is taken.
        if (err == EADDRINUSE && new_port == bound_port_ && !bound.empty()) continue;
        throw std::runtime_error("Cannot bind " + address_with_port(family, address, new_port) + ": " +
                                 std::strerror(err) + "; keeping the current address");
    }
}

// A WebSocket port the server cannot take is refused like an HTTP one, or the
// setting would be kept and the next start lose its HTTP port to it.
void HttpListener::check_websocket_bindable(const std::string& host, int http_port, int ws_port) const {
    if (ws_port <= 0) return;  // the server picks a free one
    if (ws_port == http_port) {
        throw std::runtime_error("Cannot start the WebSocket server on port " + std::to_string(ws_port) +
                                 ": the HTTP server listens there; keeping the current WebSocket port");
    }
    if (const auto ws = current_websocket_server(); ws && ws->is_running() && ws->port() == ws_port) return;
    const HostAddresses target = resolve_host(host);
    const std::pair<int, const std::string&> families[] = {{AF_INET, target.ipv4}, {AF_INET6, target.ipv6}};
    for (const auto& [family, address] : families) {
        if (address.empty()) continue;
        const int err = utils::bind_socket(family, address, ws_port, {.reuse_address = true}).error;
        if (err == 0) continue;
        throw std::runtime_error("Cannot bind " + address_with_port(family, address, ws_port) + ": " +
                                 std::strerror(err) + "; keeping the current WebSocket port");
    }
}

void HttpListener::rebind() {
    std::lock_guard<std::mutex> lock(rebind_mutex_);
    const int new_port = config_->port();
    const std::string new_host = config_->host();
    const bool port_changed = new_port != port_;
    const bool host_changed = new_host != current_host();
    if (running_) {
        try {
            if (port_changed || host_changed) check_bindable(new_host, new_port);
            const int new_ws = config_->websocket_port();
            if (new_ws != websocket_port_ || port_changed) check_websocket_bindable(new_host, new_port, new_ws);
        } catch (const std::exception& e) {
            LOG_ERROR("Server") << e.what();
            throw;
        }
    }
    bool ws_restart = false;
    if (port_changed) {
        LOG_INFO("Server") << "Port change requested: " << port_ << " -> " << new_port;
        port_ = new_port;
    }
    if (host_changed) {
        LOG_INFO("Server") << "Host change requested to: " << new_host;
        set_host(new_host);
        ws_restart = running_;
    }
    const int new_ws = config_->websocket_port();
    if (new_ws != websocket_port_) {
        LOG_INFO("Server") << "Restarting WebSocket server on requested port " << new_ws;
        websocket_port_ = new_ws;
        ws_restart = true;
    }
    if ((port_changed || host_changed) && running_) {
        rebind_requested_ = true;
        wake();
        stop_beacon();
        stop_servers();
    }
    if (ws_restart) restart_websocket_server();
    apply_broadcast_change();
}

void HttpListener::restart_websocket_server() {
    if (!websocket_factory_ || !current_websocket_server()) return;
    auto replacement = websocket_factory_(router_, config_->host(), config_->websocket_port());
    if (const auto old = replace_websocket_server(replacement)) old->stop_for_restart();
    if (running_ && replacement) replacement->start();
}

void HttpListener::apply_broadcast_change() {
    const bool broadcast = config_->broadcast();
    if (broadcast == broadcast_) return;
    broadcast_ = broadcast;
    LOG_INFO("Server") << "Broadcast " << (broadcast ? "enabled" : "disabled");
    if (!broadcast) return stop_beacon();
    const auto bound = bound_addresses();
    if (beacon_ && running_ && !beacon_->broadcast_targets(bound).empty()) {
        beacon_->start(kBeaconUdpPort, port_, kBeaconIntervalSeconds, bound);
    }
}

}  // namespace nimbo
