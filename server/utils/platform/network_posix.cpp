#include "server/utils/platform/network_posix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>

#include "server/utils/log.h"
#include "server/utils/platform/socket_bind.h"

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
    const auto address = numeric_address(family == AF_INET ? AF_INET : AF_INET6, probe_host, port);
    if (!address) return false;

    UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), address->get(), address->length) == 0) return true;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 100);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;
    int err = 0;
    socklen_t err_len = sizeof(err);
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

int max_listen_backlog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

}  // namespace nimbo::utils
