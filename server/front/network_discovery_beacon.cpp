/*
 * Connects the front's DiscoveryBeacon interface to utils::NetworkBeacon, converting target lists
 * and integer widths between the two.
 */
#include "server/front/network_discovery_beacon.h"

namespace nimbo {

std::vector<DiscoveryBeacon::Target> NetworkDiscoveryBeacon::broadcast_targets(
    const std::vector<std::string>& bound_addresses) {
    std::vector<Target> targets;
    for (const auto& target : utils::NetworkBeacon::targets_for(utils::list_system_adapters(), bound_addresses)) {
        targets.push_back({target.address, target.broadcast});
    }
    return targets;
}

void NetworkDiscoveryBeacon::start(int udp_port, int server_port, int interval_seconds,
                                   const std::vector<std::string>& bound_addresses) {
    // The numbers must fit 16 bits, as the casts keep only the low bits: an interval of 65536
    // seconds would become 0.
    beacon_.start(static_cast<uint16_t>(udp_port), static_cast<uint16_t>(server_port),
                  static_cast<uint16_t>(interval_seconds), bound_addresses);
}

}  // namespace nimbo
