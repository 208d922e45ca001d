#pragma once
// A socket bound to 127.0.0.1, for tests that play a peer by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbo::testing {

struct BoundSocket {
    int fd = -1;  // -1 when the socket or its bind failed
    int port = 0;
};

// `type` is SOCK_STREAM or SOCK_DGRAM, `flags` is or-ed into it. Port 0 lets
// the kernel pick a free port, which is then reported.
inline BoundSocket bind_loopback(int type, int port = 0, int flags = SOCK_CLOEXEC) {
    BoundSocket out;
    const int fd = ::socket(AF_INET, type | flags, 0);
    if (fd < 0) return out;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return out;
    }
    out.fd = fd;
    out.port = ntohs(addr.sin_port);
    return out;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
    const BoundSocket s = bind_loopback(SOCK_STREAM);
    if (s.fd >= 0) ::close(s.fd);
    return s.port;
}

}  // namespace nimbo::testing
