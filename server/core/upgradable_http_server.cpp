#include "server/core/upgradable_http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "server/core/error_bodies.h"
#include "server/core/request_body_limit.h"
#include "server/core/request_context.h"
#include "server/core/request_framing.h"
#include "server/core/websocket_handoff.h"
#include "server/utils/log.h"
#include "server/utils/platform/network_posix.h"
#include "server/utils/text.h"
#include "server/utils/unique_fd.h"

namespace nimbo {

namespace {

// The largest request head read ahead; a longer one is answered 414 or 400.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Requests or answers this large hand their memory back to the system.
constexpr uint64_t kTrimAfterBytes = 1024 * 1024;
// How long unread input is drained before a refused connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);

std::chrono::microseconds timeout(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A request the front answers itself, before the library reads its body.
struct Refusal {
    RequestFraming framing;
    int status = 0;  // 0: the request is served
    std::string message;
    std::string type;

    void refuse(int refused_status, std::string refused_message, std::string refused_type) {
        status = refused_status;
        message = std::move(refused_message);
        type = std::move(refused_type);
    }
    // On the parsed request: a refusal becomes the library's 100-continue
    // step, which runs before routing, answers and closes.
    void apply_to(httplib::Request& req);
};

// The refusal of the request being parsed on this thread, for the 100-continue step.
thread_local const Refusal* t_refusal = nullptr;

void Refusal::apply_to(httplib::Request& req) {
    // A NUL would end the path early wherever it reaches the file system.
    if (status == 0 && req.path.find('\0') != std::string::npos) {
        refuse(400, "Request path holds a NUL byte", "bad_request");
    }
    if (status == 0) return;
    req.headers.erase("Expect");
    req.headers.erase("Connection");
    req.set_header("Expect", "100-continue");
    req.set_header("Connection", "close");
    t_refusal = this;
}

Refusal refusal_of(std::string_view head, uint64_t body_limit) {
    Refusal refusal;
    refusal.framing = read_framing(head);
    if (refusal.framing.kind == BodyFraming::Invalid) {
        refusal.refuse(400, refusal.framing.problem, "bad_request");
    } else if (refusal.framing.kind == BodyFraming::Length && refusal.framing.length > body_limit) {
        refusal.refuse(413,
                       "Request body of " + std::to_string(refusal.framing.length) +
                           " bytes is larger than the limit of " + std::to_string(body_limit) + " bytes",
                       "payload_too_large");
    }
    return refusal;
}

void set_cloexec(socket_t sock) {
    const int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void listening_socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Fails harmlessly on IPv4 sockets; keeps an IPv6 listener to its own family.
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    set_cloexec(sock);
}

RoutedHttpServer::RoutedHttpServer() {
    // A refused request is answered before the library routes it or reads its
    // body: the refusal rides on the library's 100-continue step.
    set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
        const Refusal* refusal = t_refusal;
        if (!refusal) return 100;
        RouteErrorDoc doc;
        doc.status = refusal->status;
        write_openai_error(res, doc, refusal->message, refusal->type);
        return refusal->status;
    });
}

void RoutedHttpServer::set_server_socket(socket_t sock) {
    svr_sock_ = sock;
    control_.ending = sock == INVALID_SOCKET;
}

void RoutedHttpServer::abort_connections_after(std::chrono::milliseconds grace) {
    const auto at = std::chrono::steady_clock::now() + grace;
    control_.abort_at = at.time_since_epoch().count();
}

uint64_t RoutedHttpServer::body_limit() const { return body_limit_ ? body_limit_ : request_body_limit(); }

bool RoutedHttpServer::wait_for_first_byte(socket_t sock) const {
    const ConnectionStream stream(sock, control_, {}, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    return stream.wait_for_request(deadline) == ConnectionStream::Wait::Ready;
}

bool RoutedHttpServer::serve_socket(socket_t sock) {
    const utils::UniqueFd owned(sock);
    ConnectionStream stream(sock, control_, timeout(read_timeout_sec_, read_timeout_usec_),
                            timeout(write_timeout_sec_, write_timeout_usec_));
    const Served end = serve_requests(stream);
    close_connection(sock, end == Served::Unread);
    return end != Served::Unread;
}

RoutedHttpServer::Served RoutedHttpServer::serve_requests(ConnectionStream& stream) {
    for (size_t remaining = keep_alive_max_count_; remaining > 0; --remaining) {
        const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        if (stream.wait_for_request(idle_until) != ConnectionStream::Wait::Ready) return Served::Closed;
        const Served served = serve_one(stream, remaining == 1);
        if (served != Served::KeepAlive) return served;
    }
    return Served::Closed;
}

// Reads one request head, refuses what must not be served, lets the library
// answer the rest, and says whether the connection can carry another request.
RoutedHttpServer::Served RoutedHttpServer::serve_one(ConnectionStream& stream, bool last) {
    using Head = ConnectionStream::Head;
    const Head head = stream.read_head(std::chrono::steady_clock::now() + head_timeout_, kMaxHeadBytes);
    if (head == Head::Closed) return Served::Closed;
    // A client too slow with its head, or one cut off by a stop, gets no answer.
    if (head != Head::Complete && head != Head::TooLarge) return Served::Unread;

    Refusal refusal = head == Head::Complete ? refusal_of(stream.head(), body_limit()) : Refusal{};
    stream.begin_message(refusal.framing, body_limit());
    RequestContext::current().body_limit_exceeded = 0;
    bool connection_closed = false;
    const ConnectionStream::Serving serving(stream);
    const bool ok =
        process_request(stream, last, connection_closed, [&refusal](httplib::Request& req) { refusal.apply_to(req); });
    t_refusal = nullptr;
    if (stream.body_bytes() >= kTrimAfterBytes || stream.bytes_written() >= kTrimAfterBytes) {
        // The allocator keeps freed memory for reuse; a large request's peak would stay for good.
        ::malloc_trim(0);
    }
    const bool complete = stream.message_complete();
    stream.end_message();
    if (!complete) return Served::Unread;
    if (!ok || connection_closed || refusal.status != 0 || last) return Served::Closed;
    return Served::KeepAlive;
}

void RoutedHttpServer::close_connection(socket_t sock, bool unread) const {
    if (unread && !control_.ending) {
        // Closing with unread input resets the connection, and the client
        // could lose the answer still on its way: let the input run dry first.
        ::shutdown(sock, SHUT_WR);
        const ConnectionStream stream(sock, control_, {}, {});
        const auto until = std::chrono::steady_clock::now() + kLingerTime;
        char discard[4096];
        while (stream.wait_for_request(until) == ConnectionStream::Wait::Ready &&
               ::recv(sock, discard, sizeof(discard), MSG_DONTWAIT) > 0) {}
    }
    ::shutdown(sock, SHUT_RDWR);
}

UpgradableFrontServer::UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler)
    : routed_(routed), upgrade_handler_(std::move(upgrade_handler)) {
    set_socket_options(listening_socket_options);
}

int UpgradableFrontServer::bind_listening(const std::string& host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // The library listens with a backlog of 5; listening again only raises it.
    if (bound > 0) ::listen(svr_sock_, utils::max_listen_backlog());
    return bound;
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
    if (!routed_->wait_for_first_byte(sock)) {
        // Nothing sent within the keep-alive time, or the server is stopping.
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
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
            const std::string lower = utils::to_lower(head);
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
