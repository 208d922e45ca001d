/*
 * A background sender wakes at a fixed interval, works out which private subnets the server can be
 * reached on, and sends each one a JSON datagram with the URL to use there. start stores the
 * settings and launches run, which copies them once under mutex_, so a sender keeps the settings
 * it began with. stop clears running_, wakes the sender, joins it and then closes the socket. The
 * choice of targets and the payload sit in static functions that depend on their arguments alone.
 */
#include "server/utils/net/network_beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "server/utils/log/log.h"

namespace nimbo::utils {

namespace {

std::optional<uint32_t> parse_ipv4(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
    return ntohl(addr.s_addr);
}

std::string format_ipv4(uint32_t host_order) {
    in_addr addr{};
    addr.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

bool in_net(uint32_t a, uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool is_private_range(uint32_t a) {
    return in_net(a, 0x0A000000u, 8) || in_net(a, 0xAC100000u, 12) || in_net(a, 0xC0A80000u, 16);
}

bool is_wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string read_hostname() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "UnknownHost";
    return buf;
}

std::string make_url(const std::string& host, uint16_t port) {
    return "http://" + host + ":" + std::to_string(port) + "/api/v1/";
}

}  // namespace

std::vector<AdapterAddress> list_system_adapters() {
    std::vector<AdapterAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        AdapterAddress a;
        a.address = format_ipv4(ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
        a.prefix_length = 32;
        if (it->ifa_netmask) {
            uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
            a.prefix_length = __builtin_popcount(mask);
        }
        a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

NetworkBeacon::NetworkBeacon(AdapterLister adapters) : adapters_(std::move(adapters)) {}

NetworkBeacon::~NetworkBeacon() { stop(); }

void NetworkBeacon::start(uint16_t beacon_port, uint16_t server_port, uint16_t interval_seconds,
                          std::vector<std::string> bound_addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    thread_.join();  // a sender that ended on its own
    beacon_port_ = beacon_port;
    server_port_ = server_port;
    // An interval of 0 would make the wait in run return at once and the loop send without pause.
    interval_seconds_ = interval_seconds == 0 ? 1 : interval_seconds;
    bound_addresses_ = std::move(bound_addresses);
    running_ = true;
    thread_ = WorkerThread([this] { run(); });
}

// The thread is moved out under the lock but joined outside it, because run takes mutex_ in each
// round and could not finish while stop held it. The socket is closed after the join: run uses the
// descriptor number without the lock, and a closed number could be given to another file.
void NetworkBeacon::stop() {
    WorkerThread sender;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        sender = std::move(thread_);
    }
    wake_.notify_all();
    sender.join();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.reset();
}

std::vector<BeaconTarget> NetworkBeacon::broadcast_targets() {
    std::vector<std::string> bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bound = bound_addresses_;
    }
    return broadcast_targets(bound);
}

std::vector<BeaconTarget> NetworkBeacon::broadcast_targets(const std::vector<std::string>& bound_addresses) {
    return targets_for(adapters_ ? adapters_() : std::vector<AdapterAddress>{}, bound_addresses);
}

std::string NetworkBeacon::make_payload(const std::string& hostname, const std::string& url) {
    nlohmann::ordered_json payload;
    payload["service"] = "nimbari";
    payload["hostname"] = hostname;
    payload["url"] = url;
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
    // handler would throw; a host name may hold such bytes.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<BeaconTarget> NetworkBeacon::targets_for(const std::vector<AdapterAddress>& adapters,
                                                     const std::vector<std::string>& bound_addresses) {
    const bool everywhere = std::any_of(bound_addresses.begin(), bound_addresses.end(), is_wildcard);
    std::vector<BeaconTarget> out;
    for (const auto& adapter : adapters) {
        if (!adapter.up) continue;
        auto addr = parse_ipv4(adapter.address);
        if (!addr || !is_private_range(*addr)) continue;
        // A URL on an address the server does not listen on would be a wrong answer.
        if (!everywhere &&
            std::find(bound_addresses.begin(), bound_addresses.end(), adapter.address) == bound_addresses.end())
            continue;
        int bits = std::clamp(adapter.prefix_length, 0, 32);
        uint32_t host_mask = bits == 0 ? ~uint32_t{0} : (bits == 32 ? 0 : ~uint32_t{0} >> bits);
        out.push_back({adapter.address, format_ipv4(*addr | host_mask)});
    }
    return out;
}

std::optional<std::string> NetworkBeacon::loopback_host_for(const std::vector<std::string>& bound_addresses) {
    if (std::any_of(bound_addresses.begin(), bound_addresses.end(), is_wildcard)) return std::string("127.0.0.1");
    return std::nullopt;
}

void NetworkBeacon::run() {
    const std::string hostname = read_hostname();
    uint16_t beacon_port, server_port, interval;
    std::vector<std::string> bound;
    int sock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Without a socket the sender clears running_ and ends, so a later start can try again.
        if (!socket_) {
            LOG_ERROR("NetworkBeacon") << "Could not create socket";
            running_ = false;
            return;
        }
        int on = 1;
        // Linux refuses a send to a broadcast address unless SO_BROADCAST is set.
        setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sock = socket_.get();
        beacon_port = beacon_port_;
        server_port = server_port_;
        interval = interval_seconds_;
        bound = bound_addresses_;
    }

    auto send_to = [&](const std::string& payload, const std::string& destination) {
        auto addr = parse_ipv4(destination);
        if (!addr) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(beacon_port);
        to.sin_addr.s_addr = htonl(*addr);
        if (::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            LOG_WARNING("NetworkBeacon") << "sendto failed, error=" << errno;
        }
    };

    const auto loopback = loopback_host_for(bound);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) break;
        }
        // Adapters are listed anew each round, so a network that comes up or goes down changes the
        // targets without a restart.
        for (const auto& target : targets_for(adapters_ ? adapters_() : std::vector<AdapterAddress>{}, bound))
            send_to(make_payload(hostname, make_url(target.address, server_port)), target.broadcast);
        if (loopback) send_to(make_payload(hostname, make_url(*loopback, server_port)), "127.0.0.1");

        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so a stop that came during the sends ends the
        // wait at once, and a spurious wake-up does not shorten the interval.
        wake_.wait_for(lock, std::chrono::seconds(interval), [this] { return !running_; });
    }
}

}  // namespace nimbo::utils
