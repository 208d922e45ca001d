#pragma once
// Announces the server on the private networks it listens on: a small JSON
// datagram by UDP broadcast every few seconds, plus one to 127.0.0.1 when the
// server listens on every address. A server on a loopback address alone
// announces nothing: no other machine could reach it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::utils {

struct BeaconTarget {
    std::string address;    // the adapter's IPv4 address
    std::string broadcast;  // the directed broadcast address of its subnet
};

// One IPv4 unicast address of a network adapter.
struct AdapterAddress {
    std::string address;
    int prefix_length = 32;
    bool up = true;
};

using AdapterLister = std::function<std::vector<AdapterAddress>()>;

// The machine's adapters, from getifaddrs.
std::vector<AdapterAddress> list_system_adapters();

class NetworkBeacon {
public:
    explicit NetworkBeacon(AdapterLister adapters = list_system_adapters);
    ~NetworkBeacon();
    NetworkBeacon(const NetworkBeacon&) = delete;
    NetworkBeacon& operator=(const NetworkBeacon&) = delete;

    // bound_addresses: the numeric addresses the HTTP servers are bound to
    // ("0.0.0.0" or "::" for every address). Does nothing while running.
    void start(uint16_t beacon_port, uint16_t server_port, uint16_t interval_seconds,
               std::vector<std::string> bound_addresses);
    void stop();
    bool running() const { return running_.load(); }

    // The networks announced on, for the addresses given to the last start.
    std::vector<BeaconTarget> broadcast_targets();
    // The networks a listener bound to these addresses would announce on.
    std::vector<BeaconTarget> broadcast_targets(const std::vector<std::string>& bound_addresses);

    static std::string make_payload(const std::string& hostname, const std::string& url);

    // The private (RFC1918) networks among the adapters that the listener is
    // reachable on through its bound addresses; loopback is none of them.
    static std::vector<BeaconTarget> targets_for(const std::vector<AdapterAddress>& adapters,
                                                 const std::vector<std::string>& bound_addresses);
    // 127.0.0.1, announced beside the networks, when the listener is bound to
    // every address; nothing otherwise.
    static std::optional<std::string> loopback_host_for(const std::vector<std::string>& bound_addresses);

private:
    void run();

    AdapterLister adapters_;
    std::mutex mutex_;
    std::condition_variable wake_;
    WorkerThread thread_;
    std::atomic<bool> running_{false};
    UniqueFd socket_;  // guarded by mutex_
    uint16_t beacon_port_ = 0;
    uint16_t server_port_ = 0;
    uint16_t interval_seconds_ = 1;
    std::vector<std::string> bound_addresses_;
};

}  // namespace nimbo::utils
