/*
 * Turns numeric host text into a socket address and makes sockets bound to one. bind_socket parses
 * through numeric_address, sets the options, binds and reads back the real port; a failed parse,
 * socket or bind comes back as an errno in BoundSocket, and the UniqueFd closes what was opened.
 * out_of_descriptors instead finds out by trial whether new descriptors can be had.
 */
#include "server/utils/net/socket_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace nimbo::utils {

namespace {

int port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Callers pass errno by value, so it is read before their UniqueFd closes the socket and a close
// cannot overwrite it.
BoundSocket failed(int error) {
    BoundSocket out;
    out.error = error;
    return out;
}

}  // namespace

std::optional<SocketAddress> numeric_address(int family, const std::string& host, int port) {
    if (port < 0 || port > 65535) return std::nullopt;
    SocketAddress out;
    // The range check above keeps the cast exact: 65536 would otherwise become 0, which asks bind
    // for a port of the kernel's choice.
    const auto net_port = htons(static_cast<uint16_t>(port));
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = net_port;
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
        out.length = sizeof(sockaddr_in);
        return out;
    }
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = net_port;
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    return std::nullopt;
}

BoundSocket bind_socket(int family, const std::string& host, int port, const BindOptions& options) {
    const auto address = numeric_address(family, host, port);
    if (!address) return failed(EINVAL);
    UniqueFd fd(::socket(family, options.type | options.flags, 0));
    if (!fd) return failed(errno);
    const int yes = 1;
    // Both options govern the bind, so they have to be set before it.
    if (options.reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(fd.get(), address->get(), address->length) != 0) return failed(errno);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    // With port 0 the kernel picks the port during bind, and getsockname tells which one it was.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return failed(errno);
    BoundSocket out;
    out.port = port_of(bound);
    out.fd = std::move(fd);
    return out;
}

BoundSocket bind_loopback(int port, const BindOptions& options) {
    return bind_socket(AF_INET, "127.0.0.1", port, options);
}

bool is_descriptor_shortage(int error) { return error == EMFILE || error == ENFILE; }

bool out_of_descriptors() {
    // The HTTP client holds its wake-up pair while it makes the socket: with two descriptors free it makes the
    // pair and fails on the socket, with one it goes without the pair. A lone socket would pass either way.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return is_descriptor_shortage(errno);
    // Both ends stay open while the next socket is tried, so three descriptors are needed at once.
    // A failure for another cause than a shortage gives false.
    const UniqueFd first(pair[0]);
    const UniqueFd second(pair[1]);
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return !fd && is_descriptor_shortage(errno);
}

}  // namespace nimbo::utils
