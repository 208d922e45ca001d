#pragma once
// Socket helpers for accepted and probing TCP sockets.

#include <chrono>
#include <string>
#include <vector>

namespace nimbo::utils {

struct SocketAddress;

// SO_KEEPALIVE with idle 15 s, interval 5 s, 3 probes. True when all four
// options were set; the socket stays usable either way.
bool configure_tcp_keepalive(int socket);

// Connects the blocking socket to the address, giving up after `limit`: a
// peer that accepts nothing (its listen queue full) fails the connect then,
// not after the kernel's minutes of retries. True once connected; the socket
// is blocking again either way.
bool connect_within(int socket, const SocketAddress& address, std::chrono::milliseconds limit);

// True when something accepts a TCP connection on host:port within 100 ms.
// family is AF_INET or AF_INET6; the host must be a numeric address (wildcards
// are probed on loopback); names are never resolved.
bool is_port_in_use(int family, const std::string& host, int port);

// The largest accept backlog the system grants (net.core.somaxconn), or
// SOMAXCONN when that cannot be read.
int max_listen_backlog();

// Raises the soft limit of open descriptors to the hard limit, so every
// connection a client opens can be accepted (the usual soft limit, 1024, is
// below a thousand idle clients and the server's own files). The limit now.
unsigned long raise_open_file_limit();

// The local addresses (hex, as the kernel lists them in /proc/net/tcp and
// tcp6) of the TCP sockets listening on `port` that are not loopback; empty
// when every listener is on 127.0.0.0/8 or ::1, or the tables cannot be read.
std::vector<std::string> non_loopback_listeners(int port);

}  // namespace nimbo::utils
