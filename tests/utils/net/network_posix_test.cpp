#include "server/utils/net/network_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {
namespace {

// A listener on the given IPv4 address and a kernel-chosen port.
struct Listener {
    explicit Listener(in_addr_t address) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        socklen_t len = sizeof sa;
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
    EXPECT_EQ(non_loopback_listeners(wildcard.port), (std::vector<std::string>{"00000000"}));
}

TEST(NonLoopbackListeners, PortWithoutListenerIsClean) { EXPECT_TRUE(non_loopback_listeners(1).empty()); }

}  // namespace
}  // namespace nimbo::utils
