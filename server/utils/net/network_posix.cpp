/*
 * Tunes and probes TCP sockets and asks the kernel about limits and listeners. connect_within
 * bounds a connect by time, and is_port_in_use builds on it to see whether something accepts.
 * non_loopback_listeners asks netlink first and reads the /proc tables when that fails; both ways
 * yield addresses in the same hex form, so one loopback test serves them.
 */
#include "server/utils/net/network_posix.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/net/socket_bind.h"

namespace nimbo::utils {

// With these values a silent idle peer is given up after about 15 + 3 * 5 = 30 seconds. A failed
// option does not end the loop, so the others can still take effect.
bool configure_tcp_keepalive(int socket) {
    struct Option {
        int level;
        int name;
        int value;
        const char* label;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, 15, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 5, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, 3, "TCP_KEEPCNT"},
    };
    bool all = true;
    for (const auto& o : options) {
        int value = o.value;
        if (::setsockopt(socket, o.level, o.name, &value, sizeof(value)) != 0) {
            LOG_DEBUG("Server") << "setsockopt(" << o.label << ") failed: error " << errno;
            all = false;
        }
    }
    return all;
}

bool connect_within(int socket, const SocketAddress& address, std::chrono::milliseconds limit) {
    // The saved flags are put back at the end. The loops of TcpJsonClient depend on blocking mode,
    // as they would take EAGAIN for a lost connection.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = ::connect(socket, address.get(), address.length) == 0;
    // An interrupted connect goes on in the background just like one in progress, so both wait for
    // the outcome; another error is final.
    if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd p{socket, POLLOUT, 0};
        int ready = 0;
        do {
            // The time left is worked out anew after each interruption, so signals cannot stretch
            // the limit. Past the deadline it is held at 0, since a negative timeout makes poll
            // wait forever.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof(error);
        // A refused connect also ends the poll, so readiness alone proves nothing: SO_ERROR holds
        // the outcome, and 0 means connected.
        connected = ready == 1 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::fcntl(socket, F_SETFL, flags);
    return connected;
}

// Tests for a peer that accepts, not for a free port: a socket bound without listening gives
// false, and so does a failure to make the probe socket.
bool is_port_in_use(int family, const std::string& host, int port) {
    if (port < 1 || port > 65535) return false;
    std::string probe_host = host;
    if (probe_host == "0.0.0.0") probe_host = "127.0.0.1";
    if (probe_host == "::") probe_host = "::1";
    const auto address = numeric_address(family == AF_INET ? AF_INET : AF_INET6, probe_host, port);
    if (!address) return false;

    UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && connect_within(fd.get(), *address, std::chrono::milliseconds(100));
}

int max_listen_backlog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

unsigned long raise_open_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        // After a refused raise the structure still holds the value asked for, so the limit is
        // read again to return the one in force.
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    return static_cast<unsigned long>(files.rlim_cur);
}

namespace {

constexpr const char* kTcpListen = "0A";

// IPv4 in /proc is the address in host byte order as 8 hex digits: on this
// little-endian host 127.x.y.z ends in "7F". IPv6 is 32 digits in four such words.
bool is_loopback_hex(const std::string& address) {
    if (address.size() == 8) return address.substr(6, 2) == "7F";
    if (address == "00000000000000000000000001000000") return true;  // ::1
    if (address.size() == 32 && address.substr(0, 24) == "0000000000000000FFFF0000")
        return address.substr(30, 2) == "7F";
    return false;
}

void collect_listeners(const char* table, int port, std::vector<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != kTcpListen) continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        const std::string address = local.substr(0, colon);
        if (!is_loopback_hex(address)) out.push_back(address);
    }
}

// An address as /proc/net/tcp writes it: each 32-bit word of the network-order
// bytes as 8 hex digits of the host's reading.
std::string proc_hex(const uint32_t* words, size_t count) {
    std::string out;
    // Room for eight digits and the closing zero. One word gives 8 characters and four give 32,
    // the lengths by which is_loopback_hex tells the families apart.
    char word[9];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "%08X", words[i]);
        out += word;
    }
    return out;
}

// The listening TCP sockets of one family on `port`, asked of the kernel's
// socket diagnostics, which hand over only listeners: a busy machine's
// /proc/net/tcp lists every connection and costs milliseconds to read.
// False when the kernel does not answer.
bool collect_diag_listeners(uint8_t family, int port, std::vector<std::string>& out) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    // Gathered apart and handed over at NLMSG_DONE, so a dump that breaks off leaves the caller's
    // list unchanged.
    std::vector<std::string> found;
    alignas(nlmsghdr) char buffer[32 * 1024];
    // One dump may span several datagrams with several messages in each, so reading goes on until
    // the end marker or an error.
    for (;;) {
        ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                out.insert(out.end(), found.begin(), found.end());
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(diag->id.idiag_sport) != port) continue;
            const std::string address = proc_hex(diag->id.idiag_src, family == AF_INET ? 1 : 4);
            if (!is_loopback_hex(address)) found.push_back(address);
        }
    }
}

}  // namespace

std::vector<std::string> non_loopback_listeners(int port) {
    std::vector<std::string> found;
    if (collect_diag_listeners(AF_INET, port, found) && collect_diag_listeners(AF_INET6, port, found)) return found;
    // If IPv4 answered and IPv6 did not, the list already holds the IPv4 addresses, and the /proc
    // tables would add them a second time.
    found.clear();
    collect_listeners("/proc/net/tcp", port, found);
    collect_listeners("/proc/net/tcp6", port, found);
    return found;
}

}  // namespace nimbo::utils
