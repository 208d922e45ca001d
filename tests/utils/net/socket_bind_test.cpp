/*
 * Checks that addresses are taken only in numeric form and that binding reports either a
 * descriptor with its real port or an error code.
 */
#include "server/utils/net/socket_bind.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

TEST(NumericAddress, TakesOnlyNumericHostsOfTheFamily) {
    // Host and family have to agree, and the port has to lie within 0 to 65535: 65535 passes,
    // 65536 and -1 do not. A family other than IPv4 or IPv6 is refused.
    struct Case {
        int family;
        const char* host;
        int port;
        bool usable;
    } cases[] = {
        {AF_INET, "127.0.0.1", 80, true},   {AF_INET6, "::1", 65535, true},    {AF_INET, "::1", 80, false},
        {AF_INET6, "127.0.0.1", 80, false}, {AF_INET, "localhost", 80, false}, {AF_INET, "127.0.0.1", 65536, false},
        {AF_INET, "127.0.0.1", -1, false},  {AF_UNIX, "127.0.0.1", 80, false},
    };
    for (const auto& c : cases) {
        const auto address = numeric_address(c.family, c.host, c.port);
        EXPECT_EQ(address.has_value(), c.usable) << c.host << " " << c.port;
        if (address) {
            EXPECT_EQ(address->family(), c.family);
        }
    }
}

TEST(BindSocket, ReportsTheKernelsPortAndClosesOnExec) {
    const auto bound = bind_loopback();
    ASSERT_TRUE(bound.fd);
    EXPECT_GT(bound.port, 0);
    EXPECT_EQ(bound.error, 0);
    EXPECT_TRUE(fcntl(bound.fd.get(), F_GETFD) & FD_CLOEXEC);

    // Flags of 0 replace the default, so this descriptor would survive an exec.
    const auto inheritable = bind_loopback(0, {.type = SOCK_DGRAM, .flags = 0});
    ASSERT_TRUE(inheritable.fd);
    EXPECT_FALSE(fcntl(inheritable.fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(BindSocket, FailuresCarryTheirError) {
    const auto held = bind_loopback();
    ASSERT_TRUE(held.fd);
    // On Linux a listening socket blocks a second bind even if both set SO_REUSEADDR; one that is
    // merely bound may not.
    ASSERT_EQ(::listen(held.fd.get(), 1), 0);
    const auto taken = bind_loopback(held.port);
    EXPECT_FALSE(taken.fd);
    EXPECT_EQ(taken.error, EADDRINUSE);
    EXPECT_EQ(bind_socket(AF_INET, "not-an-address", 0).error, EINVAL);
}

}  // namespace
}  // namespace nimbo::utils
