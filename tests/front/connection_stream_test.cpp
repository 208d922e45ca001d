#include "server/front/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

sockaddr_storage ipv4_address(uint32_t host_order, uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host_order);
    address.sin_port = htons(port);
    return storage;
}

sockaddr_storage ipv6_address(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    address.sin6_port = htons(port);
    return storage;
}

// The text inet_ntop gives the address of `storage`.
std::string inet_ntop_text(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (storage.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    return text;
}

// What an accepted connection tells a route of its addresses, as its accept
// gave them, without asking the socket.
TEST(ConnectionAddresses, AnIpv4AddressIsWrittenAsInetNtopWritesIt) {
    std::vector<sockaddr_storage> addresses;
    const uint16_t ports[] = {0, 1, 80, 8080, 65535};
    for (const uint32_t address : {0x00000000u, 0xFFFFFFFFu, 0x7F000001u, 0x0A000009u, 0x01020304u, 0x090A6364u,
                                   0x64630A09u, 0xC0A800FFu, 0xAC10FE01u})
        for (const uint16_t port : ports) addresses.push_back(ipv4_address(address, port));
    // Every octet value in every place, with the other places one, two and three digits long.
    for (const uint32_t others : {0x01010101u, 0x2A2A2A2Au, 0xC8C8C8C8u})
        for (uint32_t place = 0; place < 4; ++place)
            for (uint32_t value = 0; value < 256; ++value) {
                const uint32_t shift = 8 * place;
                addresses.push_back(ipv4_address((others & ~(0xFFu << shift)) | value << shift, 443));
            }
    for (const char* text : {"::1", "::", "::ffff:127.0.0.1", "fe80::1:2", "2001:db8:0:0:1:0:0:1"})
        addresses.push_back(ipv6_address(text, 65535));

    const ConnectionControl control;
    for (const sockaddr_storage& remote : addresses) {
        const sockaddr_storage local = ipv4_address(0x7F000001u, 9);
        ConnectionStream stream(-1, control, std::chrono::seconds(1), std::chrono::seconds(1));
        stream.know_addresses(&remote, &local);
        std::string ip = "old";
        int port = -1;
        stream.get_remote_ip_and_port(ip, port);
        const uint16_t expected_port = remote.ss_family == AF_INET
                                           ? reinterpret_cast<const sockaddr_in&>(remote).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(remote).sin6_port;
        ASSERT_EQ(ip, inet_ntop_text(remote));
        ASSERT_EQ(port, ntohs(expected_port)) << ip;
        stream.get_local_ip_and_port(ip, port);
        ASSERT_EQ(ip, "127.0.0.1");
        ASSERT_EQ(port, 9);
    }
}

}  // namespace
}  // namespace nimbo
