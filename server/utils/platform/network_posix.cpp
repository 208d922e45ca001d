#include "server/utils/platform/network_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/utils/log.h"

namespace nimbo::utils {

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

bool is_port_in_use(int family, const std::string& host, int port) {
    if (port < 1 || port > 65535) return false;
    std::string probe_host = host;
    if (probe_host == "0.0.0.0") probe_host = "127.0.0.1";
    if (probe_host == "::") probe_host = "::1";

    sockaddr_storage addr{};
    socklen_t len = 0;
    int fam = family == AF_INET ? AF_INET : AF_INET6;
    if (fam == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, probe_host.c_str(), &a->sin_addr) != 1) return false;
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, probe_host.c_str(), &a->sin6_addr) != 1) return false;
        len = sizeof(sockaddr_in6);
    }

    int fd = ::socket(fam, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool in_use = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        in_use = true;
    } else if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 100);
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int err = 0;
            socklen_t err_len = sizeof(err);
            in_use = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return in_use;
}

}  // namespace nimbo::utils
