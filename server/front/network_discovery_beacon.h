#pragma once
// The listener's discovery beacon on the machine's real network adapters.

#include <memory>

#include "server/front/http_listener.h"
#include "server/utils/net/network_beacon.h"

namespace nimbo {

class NetworkDiscoveryBeacon : public DiscoveryBeacon {
public:
    NetworkDiscoveryBeacon() = default;

    std::vector<Target> broadcast_targets(const std::vector<std::string>& bound_addresses) override;
    void start(int udp_port, int server_port, int interval_seconds,
               const std::vector<std::string>& bound_addresses) override;
    void stop() override { beacon_.stop(); }

private:
    utils::NetworkBeacon beacon_;
};

}  // namespace nimbo
