/*
 * Checks three helpers against real kernel sockets: the listing of listeners that are not on
 * loopback, the probe for a port in use, and the keep-alive settings. The listeners take
 * kernel-chosen ports and close with their scope, so a test has to keep its listener alive while
 * it asks about the port.
 */
#include "server/utils/net/network_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/utils/lifetime/unique_fd.h"
#include "tests/support/loopback_socket.h"

namespace nimbo::utils {
namespace {

// A listener on the given IPv4 address and a kernel-chosen port.
struct Listener {
    explicit Listener(in_addr_t address) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The INADDR constants are in host byte order, while the socket address needs network
        // order.
        sa.sin_addr.s_addr = htonl(address);
        socklen_t len = sizeof sa;
        // On failure port stays 0, which is why the tests assert a port above 0 before they use
        // it.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 1) != 0) return;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    UniqueFd fd;
    int port = 0;
};

TEST(NonLoopbackListeners, LoopbackListenerIsNotReported) {
    Listener loopback(INADDR_LOOPBACK);
    ASSERT_GT(loopback.port, 0);
    EXPECT_TRUE(non_loopback_listeners(loopback.port).empty());
}

TEST(NonLoopbackListeners, WildcardListenerIsReported) {
    Listener wildcard(INADDR_ANY);
    ASSERT_GT(wildcard.port, 0);
    // The address comes back as eight hex digits, not in dotted form.
    EXPECT_EQ(non_loopback_listeners(wildcard.port), (std::vector<std::string>{"00000000"}));
}

// Relies on nothing listening on port 1 of the machine that runs the tests.
TEST(NonLoopbackListeners, PortWithoutListenerIsClean) { EXPECT_TRUE(non_loopback_listeners(1).empty()); }

TEST(SocketHelpers, PortInUse) {
    nimbo::testing::LoopbackListener listener;
    const int port = listener.port;
    EXPECT_TRUE(is_port_in_use(AF_INET, "127.0.0.1", port));
    EXPECT_TRUE(is_port_in_use(AF_INET, "0.0.0.0", port));     // wildcard probed on loopback
    EXPECT_FALSE(is_port_in_use(AF_INET, "localhost", port));  // names are not resolved
    EXPECT_FALSE(is_port_in_use(AF_INET, "::1", port));
    // The same port has to read as free once the listener is gone.
    listener.release();
    EXPECT_FALSE(is_port_in_use(AF_INET, "127.0.0.1", port));
}

TEST(SocketHelpers, KeepAlive) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(configure_tcp_keepalive(fd.get()));
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    // Probing starts after 15 idle seconds, and the connection is given up after 3 unanswered
    // probes.
    EXPECT_EQ(value, 15);
    ::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &value, &len);
    EXPECT_EQ(value, 3);

    // A UDP socket refuses the TCP options but still gets SO_KEEPALIVE.
    const UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(configure_tcp_keepalive(udp.get()));
    ::getsockopt(udp.get(), SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    // value still held 3 from the TCP socket, so the 1 was read from this one.
    EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace nimbo::utils
