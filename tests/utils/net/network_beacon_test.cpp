/*
 * Checks which networks a NetworkBeacon picks for its announcements, when it also announces on
 * loopback, what the JSON payload looks like, and that a running beacon sends it. The choices and
 * the payload are static functions called with fixed input. The running tests pass the adapter
 * list in through the constructor and receive the datagrams on a UDP socket of their own. start()
 * takes the port to send to, the port to put in the URL, the interval and the addresses the
 * listener is bound to; new values need a stop() first.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/utils/net/network_beacon.h"
#include "server/utils/net/socket_bind.h"

using nimbo::utils::AdapterAddress;
using nimbo::utils::NetworkBeacon;

namespace {

// A UDP socket on 127.0.0.1 with a port of its own, standing in for a client.
class UdpListener {
public:
    UdpListener() {
        // Port 0 lets the kernel pick a free one, so tests running side by side do not collide;
        // bound.port holds the port it picked.
        auto bound = nimbo::utils::bind_loopback(0, {.type = SOCK_DGRAM});
        fd_ = std::move(bound.fd);
        port_ = static_cast<uint16_t>(bound.port);
    }
    uint16_t port() const { return port_; }

    // Gives nothing on a time-out or a failed read, whereas an empty datagram gives an empty
    // string. One recv takes one datagram, and bytes past 2048 would be cut off.
    std::optional<std::string> receive(int timeout_ms) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        char buf[2048];
        ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    nimbo::utils::UniqueFd fd_;
    uint16_t port_ = 0;
};

// Pairs of strings can be compared and printed by gtest as they are. The order of the targets is
// kept, so the tests also fix the order.
std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<nimbo::utils::BeaconTarget>& targets) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : targets) out.emplace_back(t.address, t.broadcast);
    return out;
}

const std::vector<AdapterAddress> kAdapters = {
    {"127.0.0.1", 8, true},     {"192.168.1.20", 24, true}, {"10.1.2.3", 8, true},
    {"172.20.0.5", 16, true},   {"8.8.8.8", 24, true},      {"172.32.0.1", 16, true},
    {"192.168.9.9", 24, false}, {"10.9.9.9", 0, true},      {"10.8.8.8", 40, true},
};

}  // namespace

TEST(BeaconTargets, PrivateNetworksOfAWildcardListener) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(as_pairs(NetworkBeacon::targets_for(kAdapters, {"0.0.0.0"})),
              (std::vector<P>{{"192.168.1.20", "192.168.1.255"},
                              {"10.1.2.3", "10.255.255.255"},
                              {"172.20.0.5", "172.20.255.255"},
                              {"10.9.9.9", "255.255.255.255"},
                              {"10.8.8.8", "10.8.8.8"}}));
    EXPECT_EQ(NetworkBeacon::targets_for(kAdapters, {"::"}).size(), 5u);
}

TEST(BeaconTargets, OnlyNetworksTheListenerIsBoundTo) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(as_pairs(NetworkBeacon::targets_for(kAdapters, {"192.168.1.20"})),
              (std::vector<P>{{"192.168.1.20", "192.168.1.255"}}));
    // Loopback is no network to announce on: no other machine reaches it.
    EXPECT_TRUE(NetworkBeacon::targets_for(kAdapters, {"127.0.0.1", "::1"}).empty());
    EXPECT_TRUE(NetworkBeacon::targets_for(kAdapters, {}).empty());
    // Being bound to a public address does not make its network a target; the private range is
    // still required.
    EXPECT_TRUE(NetworkBeacon::targets_for(kAdapters, {"8.8.8.8"}).empty());
}

TEST(BeaconTargets, LoopbackAnnouncementFollowsTheBinding) {
    struct Case {
        std::vector<std::string> bound;
        std::optional<std::string> host;
    } cases[] = {
        {{"0.0.0.0"}, "127.0.0.1"},
        {{"::"}, "127.0.0.1"},
        {{"127.0.0.1", "::1"}, std::nullopt},
        {{"127.0.0.2"}, std::nullopt},
        {{"192.168.1.20"}, std::nullopt},
        {{"::1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetworkBeacon::loopback_host_for(c.bound), c.host) << ::testing::PrintToString(c.bound);
}

TEST(BeaconPayload, CompactOrderedJson) {
    // The key order is part of the expectation. A plain nlohmann::json object sorts its keys and
    // would put hostname first.
    EXPECT_EQ(NetworkBeacon::make_payload("box", "http://10.0.0.2:8000/api/v1/"),
              R"({"service":"nimbari","hostname":"box","url":"http://10.0.0.2:8000/api/v1/"})");
    // The byte 0xff is not valid UTF-8 and becomes U+FFFD (ef bf bd), while the valid pair c3 a4
    // passes through. By default nlohmann's dump throws on such a byte.
    EXPECT_EQ(NetworkBeacon::make_payload("m\xc3\xa4kki\xff", "u"),
              "{\"service\":\"nimbari\",\"hostname\":\"m\xc3\xa4kki\xef\xbf\xbd\",\"url\":\"u\"}");
}

TEST(NetworkBeacon, SendsTheLoopbackDatagramEveryCycle) {
    UdpListener client;
    // Loopback adapter only: nothing may go anywhere but 127.0.0.1.
    NetworkBeacon beacon([] { return std::vector<AdapterAddress>{{"127.0.0.1", 8, true}}; });
    // The wildcard binding is what brings about the loopback datagram. An interval of 0 still has
    // to produce repeated cycles, as the loop below waits for two.
    beacon.start(client.port(), 8123, 0, {"0.0.0.0"});
    // Had this call taken effect, the URL checked below would carry port 9999.
    beacon.start(client.port(), 9999, 5, {"0.0.0.0"});  // ignored while running
    EXPECT_TRUE(beacon.running());

    for (int i = 0; i < 2; ++i) {
        auto datagram = client.receive(10000);
        ASSERT_TRUE(datagram.has_value()) << "cycle " << i;
        auto j = nlohmann::json::parse(*datagram);
        EXPECT_EQ(j["service"], "nimbari");
        EXPECT_EQ(j["url"], "http://127.0.0.1:8123/api/v1/");
        EXPECT_FALSE(j["hostname"].get<std::string>().empty());
    }
    EXPECT_TRUE(beacon.broadcast_targets().empty());
    EXPECT_TRUE(beacon.broadcast_targets({"192.168.1.20"}).empty());
    beacon.stop();
    EXPECT_FALSE(beacon.running());

    // Started again with the new values.
    beacon.start(client.port(), 8124, 1, {"::"});
    std::optional<std::string> datagram;
    // Datagrams from the first run may still be queued in the client's socket with port 8123, so
    // up to five are read until the new URL shows up.
    for (int i = 0; i < 5; ++i) {
        datagram = client.receive(10000);
        if (datagram && nlohmann::json::parse(*datagram)["url"] == "http://127.0.0.1:8124/api/v1/") break;
    }
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(nlohmann::json::parse(*datagram)["url"], "http://127.0.0.1:8124/api/v1/");
    beacon.stop();
}

TEST(NetworkBeacon, AListenerOnLoopbackAloneAnnouncesNothing) {
    UdpListener client;
    NetworkBeacon beacon([] { return std::vector<AdapterAddress>{{"127.0.0.1", 8, true}}; });
    beacon.start(client.port(), 8125, 1, {"127.0.0.1", "::1"});
    EXPECT_FALSE(client.receive(2500).has_value());  // two cycles
    beacon.stop();
}

TEST(NetworkBeacon, SystemAdaptersIncludeLoopback) {
    bool found = false;
    for (const auto& a : nimbo::utils::list_system_adapters())
        if (a.address == "127.0.0.1") found = a.prefix_length == 8;
    EXPECT_TRUE(found);
}
