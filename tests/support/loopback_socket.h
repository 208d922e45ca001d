#pragma once
// Loopback sockets for tests that play a peer by hand, on the server's own
// bind helper: a held listener, a client connection, and the raw reads and
// writes of protocol tests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/net/socket_bind.h"

namespace nimbo::testing {

using utils::UniqueFd;

// A port on 127.0.0.1 that was free a moment ago. It is drawn below the
// kernel's ephemeral range (32768 and up), where the kernel never hands out
// ports itself: a port the kernel picked could go to another test's child or
// to an outgoing connection before the caller's server binds it.
inline int free_loopback_port() {
    static std::mt19937 draw{std::random_device{}()};
    static std::mutex draw_mutex;
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    for (int attempt = 0; attempt < 64; ++attempt) {
        int port;
        {
            std::lock_guard lock(draw_mutex);
            port = below_ephemeral(draw);
        }
        if (utils::bind_loopback(port).fd) return port;
    }
    return utils::bind_loopback().port;
}

// A TCP socket listening on a free 127.0.0.1 port (or the given one) for as
// long as the object lives; fd holds nothing when the bind failed.
struct LoopbackListener {
    explicit LoopbackListener(int port = 0, int backlog = 16) {
        auto bound = utils::bind_loopback(port);
        if (bound.fd && ::listen(bound.fd.get(), backlog) == 0) {
            fd = std::move(bound.fd);
            this->port = bound.port;
        }
    }
    void release() { fd.reset(); }

    UniqueFd fd;
    int port = 0;
};

// A blocking client connection to 127.0.0.1:port whose reads give up after
// the time-out; holds nothing when the connection was refused. A receive
// buffer above 0 is set before the connection, so the window it offers is
// that small (a client that reads little or nothing).
inline UniqueFd connect_loopback(int port, std::chrono::seconds read_timeout = std::chrono::seconds(5),
                                 int receive_buffer = 0) {
    const auto address = utils::numeric_address(AF_INET, "127.0.0.1", port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!address || !fd || ::connect(fd.get(), address->get(), address->length) != 0) return UniqueFd();
    timeval tv{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// True when every byte was sent.
inline bool send_all(int sock, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the text has arrived, the peer closes or a read times out.
inline std::string read_until(int sock, const std::string& text) {
    std::string out;
    char buffer[4096];
    while (out.find(text) == std::string::npos) {
        const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Reads until the peer closes or a read times out, or more than `at_most`
// bytes arrived.
inline std::string read_all(int sock, size_t at_most = std::string::npos) {
    std::string out;
    char buffer[4096];
    while (out.size() <= at_most) {
        const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// One answer as it came: its head, up to the blank line, and its body of
// Content-Length bytes (none without that field).
struct Answer {
    std::string head;
    std::string body;
};

// The answers to `count` requests sent on one connection, in order; fewer
// when the peer closes or a read times out first.
inline std::vector<Answer> read_answers(int sock, size_t count) {
    std::vector<Answer> answers;
    std::string input;
    char buffer[4096];
    const auto more = [&] {
        const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        if (n > 0) input.append(buffer, static_cast<size_t>(n));
        return n > 0;
    };
    while (answers.size() < count) {
        size_t end = input.find("\r\n\r\n");
        while (end == std::string::npos) {
            if (!more()) return answers;
            end = input.find("\r\n\r\n");
        }
        std::string head = input.substr(0, end);
        const size_t at = head.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (input.size() < end + 4 + length) {
            if (!more()) return answers;
        }
        answers.push_back({std::move(head), input.substr(end + 4, length)});
        input.erase(0, end + 4 + length);
    }
    return answers;
}

}  // namespace nimbo::testing
