#include "server/core/upgradable_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "server/utils/log.h"
#include "server/utils/platform/network_posix.h"
#include "server/utils/unique_fd.h"
#include "server/websocket_handoff.h"

namespace nimbo {

namespace {

int poll_socket(socket_t sock, short events, time_t sec, time_t usec) {
    pollfd pfd{sock, events, 0};
    const int timeout_ms = static_cast<int>(sec * 1000 + usec / 1000);
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (pfd.revents & POLLNVAL)) return -1;
    return rc;
}

void set_cloexec(socket_t sock) {
    const int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// A connection's byte stream with the server's read and write time-outs.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec)
        : sock_(sock), read_sec_(read_sec), read_usec_(read_usec), write_sec_(write_sec), write_usec_(write_usec) {}

    bool is_readable() const override { return poll_socket(sock_, POLLIN, read_sec_, read_usec_) > 0; }

    bool is_writable() const override {
        if (poll_socket(sock_, POLLOUT, write_sec_, write_usec_) <= 0) return false;
        // A peer that has gone away reads as end of stream.
        if (poll_socket(sock_, POLLIN, 0, 0) > 0) {
            char byte;
            const ssize_t n = ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        }
        return true;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (buffer_offset_ < buffer_size_) {
            const size_t n = std::min(size, buffer_size_ - buffer_offset_);
            std::memcpy(ptr, buffer_ + buffer_offset_, n);
            buffer_offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        if (size >= sizeof(buffer_)) return receive(ptr, size);
        const ssize_t n = receive(buffer_, sizeof(buffer_));
        if (n <= 0) return n;
        buffer_offset_ = 0;
        buffer_size_ = static_cast<size_t>(n);
        const size_t taken = std::min(size, buffer_size_);
        std::memcpy(ptr, buffer_, taken);
        buffer_offset_ = taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
    }

    socket_t socket() const override { return sock_; }

private:
    ssize_t receive(char* ptr, size_t size) {
        ssize_t n;
        do {
            n = ::recv(sock_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    socket_t sock_;
    time_t read_sec_, read_usec_, write_sec_, write_usec_;
    char buffer_[4096];
    size_t buffer_offset_ = 0;
    size_t buffer_size_ = 0;
};

}  // namespace

void listening_socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Fails harmlessly on IPv4 sockets; keeps an IPv6 listener to its own family.
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    set_cloexec(sock);
}

bool RoutedHttpServer::wait_for_next_request(socket_t sock) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        const int rc = poll_socket(sock, POLLIN, 0, 10000);
        if (rc < 0) return false;
        if (rc > 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return false;
}

bool RoutedHttpServer::serve_socket(socket_t sock) {
    const utils::UniqueFd owned(sock);
    bool ret = false;
    size_t remaining = keep_alive_max_count_;
    while (remaining > 0 && wait_for_next_request(sock)) {
        ConnectionStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
        const bool close_connection = remaining == 1;
        bool connection_closed = false;
        ret = process_request(stream, close_connection, connection_closed, nullptr);
        if (!ret || connection_closed) break;
        --remaining;
    }
    ::shutdown(sock, SHUT_RDWR);
    return ret;
}

UpgradableFrontServer::UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler)
    : routed_(routed), upgrade_handler_(std::move(upgrade_handler)) {
    set_socket_options(listening_socket_options);
}

void UpgradableFrontServer::stop_listening() {
    stopped_ = true;
    const utils::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET));
    if (sock) ::shutdown(sock.get(), SHUT_RDWR);
}

bool UpgradableFrontServer::process_and_close_socket(socket_t sock) {
    set_cloexec(sock);
    if (!utils::configure_tcp_keepalive(sock)) {
        LOG_DEBUG("Server") << "Failed to configure TCP keep-alive on accepted socket";
    }
    if (upgrade_handler_ && sniff_websocket_upgrade(sock) && upgrade_handler_(sock)) return true;
    return routed_->serve_socket(sock);
}

bool sniff_websocket_upgrade(socket_t sock) {
    constexpr size_t kPeekSize = 4096;
    char buffer[kPeekSize];
    for (int attempt = 0; attempt < 50; ++attempt) {
        ssize_t n;
        do {
            n = ::recv(sock, buffer, kPeekSize, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        const std::string_view head(buffer, static_cast<size_t>(n));
        if (head.size() >= 4 && head.substr(0, 4) != "GET ") return false;
        if (head.size() >= 4 && head.find("\r\n\r\n") != std::string_view::npos) {
            const size_t first = head.find(' ');
            if (first == std::string_view::npos) return false;
            const size_t second = head.find(' ', first + 1);
            if (second == std::string_view::npos) return false;
            std::string_view target = head.substr(first + 1, second - first - 1);
            target = target.substr(0, target.find('?'));
            if (!is_websocket_path(target)) return false;
            std::string lower(head);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const size_t at = lower.find("\r\nupgrade:");
            if (at == std::string::npos) return false;
            const size_t end = lower.find("\r\n", at + 2);
            const std::string_view line =
                std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at);
            return line.find("websocket") != std::string_view::npos;
        }
        if (static_cast<size_t>(n) == kPeekSize) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace nimbo
