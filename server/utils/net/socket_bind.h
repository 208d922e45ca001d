#pragma once
// Sockets on numeric addresses: the address record, and one way to make a
// socket bound to an address (close-on-exec unless asked otherwise), with the
// loopback shorthand that port probes and tests use.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// The address of a numeric host text of the family (AF_INET or AF_INET6) and
// a port; nothing for a name, a text of the other family or a port outside
// 0-65535.
std::optional<SocketAddress> numeric_address(int family, const std::string& host, int port);

struct BindOptions {
    int type = SOCK_STREAM;      // or SOCK_DGRAM
    int flags = SOCK_CLOEXEC;    // or-ed into the type; 0 leaves the socket inheritable
    bool reuse_address = false;  // SO_REUSEADDR, for listeners that restart on their port
};

struct BoundSocket {
    UniqueFd fd;    // holds nothing when the socket or its bind failed
    int port = 0;   // the bound port: the kernel's choice when 0 was asked for
    int error = 0;  // errno of the failure; EINVAL for an unusable address
};

// A fresh socket bound (not listening) to host:port. IPv6 sockets are
// IPv6-only, so an IPv4 listener on the same port is not in the way.
BoundSocket bind_socket(int family, const std::string& host, int port, const BindOptions& options = {});

// bind_socket on 127.0.0.1; port 0 lets the kernel pick a free one.
BoundSocket bind_loopback(int port = 0, const BindOptions& options = {});

// Whether an errno says the process or the system has no descriptor left (EMFILE, ENFILE).
bool is_descriptor_shortage(int error);
// Whether an outgoing HTTP request cannot get the descriptors it holds at once
// (its socket and the client's wake-up pair, three) for lack of them: what a
// failed connection could not tell apart from a peer that does not answer yet.
bool out_of_descriptors();

}  // namespace nimbo::utils
