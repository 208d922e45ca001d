#include "server/front/upgradable_http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/front/byte_range.h"
#include "server/front/request_body_limit.h"
#include "server/front/request_context.h"
#include "server/front/request_framing.h"
#include "server/service_errors.h"
#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// The largest request head read ahead; a longer one is answered 414 or 400.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Requests or answers this large hand their memory back to the system.
constexpr uint64_t kTrimAfterBytes = 1024 * 1024;

std::chrono::microseconds timeout(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

}  // namespace

// A request the front answers itself, before the library reads its body.
struct FrontRefusal {
    RequestFraming framing;
    int status = 0;  // 0: the request is served
    std::string message;
    std::string type;
    // Answered by the routes' judge from its head (status 0 until then).
    const HeadJudge* judge = nullptr;
    // The front sent the client its 100 Continue itself.
    bool continue_sent = false;

    void refuse(int refused_status, std::string refused_message, std::string refused_type) {
        status = refused_status;
        message = std::move(refused_message);
        type = std::move(refused_type);
    }
    // On the parsed request: a refusal becomes the library's 100-continue
    // step, which runs before routing, answers and closes; the request's
    // record hands it to that step.
    void apply_to(httplib::Request& req, RequestContext& record);
};

void FrontRefusal::apply_to(httplib::Request& req, RequestContext& record) {
    // A NUL would end the path early wherever it reaches the file system.
    if (status == 0 && req.path.find('\0') != std::string::npos) {
        judge = nullptr;
        refuse(400, "Request path holds a NUL byte", "bad_request");
    }
    if (status == 0 && !judge) {
        // Asked once: the body is read ahead already.
        if (continue_sent) req.headers.erase("Expect");
        return;
    }
    req.headers.erase("Expect");
    req.headers.erase("Connection");
    req.set_header("Expect", "100-continue");
    req.set_header("Connection", "close");
    record.refusal = this;
}

namespace {

// `stream` holds a complete head.
FrontRefusal refusal_of(const ConnectionStream& stream, uint64_t body_limit) {
    FrontRefusal refusal;
    refusal.framing = stream.head_framing();
    refusal.continue_sent = stream.continue_sent();
    if (refusal.framing.kind == BodyFraming::Invalid) {
        refusal.refuse(400, refusal.framing.problem, "bad_request");
    } else if (refusal.framing.kind == BodyFraming::Length && refusal.framing.length > body_limit) {
        refusal.refuse(413,
                       "Request body of " + std::to_string(refusal.framing.length) +
                           " bytes is larger than the limit of " + std::to_string(body_limit) + " bytes",
                       "payload_too_large");
    } else if (refusal.framing.kind == BodyFraming::Chunked && stream.chunks_ahead().announced() > body_limit &&
               stream.chunks_ahead().broken()) {
        // A size of more digits than 64 bits hold is no size at all, not a large one.
        refusal.refuse(400, "Malformed chunked request body", "bad_request");
    } else if (refusal.framing.kind == BodyFraming::Chunked && stream.chunks_ahead().announced() > body_limit) {
        // As when the body outgrows the limit while it is read.
        refusal.refuse(413, "Request body is larger than the limit of " + std::to_string(body_limit) + " bytes",
                       "payload_too_large");
    }
    return refusal;
}

// What serve answers for a request read ahead only so far.
FrontRefusal refusal_without_body(const ConnectionStream& stream, ConnectionStream::Ahead ahead,
                                  const HeadJudge& judge) {
    FrontRefusal refusal;
    refusal.framing = stream.head_framing();
    if (ahead == ConnectionStream::Ahead::TimedOut) {
        refusal.refuse(408, "Request body arrived too slowly", "request_timeout");
    } else {
        refusal.judge = &judge;
    }
    return refusal;
}

// An absolute-form target is served as its origin form, the Host its
// authority; the Host it replaced is kept for the checks a Host must pass.
void route_by_path(httplib::Request& req, std::string& replaced_host) {
    replaced_host.clear();
    const AbsoluteTarget absolute = absolute_target(req.target);
    if (absolute.prefix == 0 || absolute.prefix > req.path.size()) return;
    std::string authority(absolute.authority);  // a view into the target
    req.path.erase(0, absolute.prefix);
    if (req.path.empty()) req.path = "/";
    std::string target = req.target.substr(absolute.prefix);
    req.target = target.starts_with('/') ? std::move(target) : "/" + target;
    replaced_host = req.get_header_value("Host");
    req.headers.erase("Host");
    req.headers.emplace("Host", std::move(authority));
}

// The library refuses a URL-encoded body longer than its form limit with a
// 413 far below the body limit. Such a body is, as a rule, JSON sent with the
// form's type (curl -d does): without the type it is read as a shorter one is.
void drop_outgrown_form_type(httplib::Request& req, const RequestFraming& framing) {
    const bool outgrown =
        framing.kind == BodyFraming::Chunked ||
        (framing.kind == BodyFraming::Length && framing.length > CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH);
    if (!outgrown) return;
    const auto type = req.headers.find("Content-Type");
    if (type != req.headers.end() && type->second.starts_with("application/x-www-form-urlencoded"))
        req.headers.erase("Content-Type");
}

void set_cloexec(socket_t sock) {
    const int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

// The request line and fields of a complete head as the library reads them:
// the method, the target and its decoded path (an absolute form's authority
// as its Host, the Host it replaced in `replaced_host`), the version and the
// fields. False for a head the library would refuse.
bool read_head(std::string_view head, httplib::Request& req, std::string& replaced_host) {
    const size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    const std::string_view line = head.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    req.method = line.substr(0, first);
    req.target = line.substr(first + 1, second - first - 1);
    req.version = line.substr(second + 1);
    req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        const std::string_view field = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) return false;
        req.headers.emplace(std::string(field.substr(0, colon)), utils::trim(field.substr(colon + 1), " \t"));
    }
    route_by_path(req, replaced_host);
    return true;
}

bool is_wildcard(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    if (address.ss_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&ip);
    }
    return true;
}

}  // namespace

void listening_socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Fails harmlessly on IPv4 sockets; keeps an IPv6 listener to its own family.
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    // Inherited by every accepted socket: what a client does not take waits
    // in the server, which sends it as the client reads, not in a kernel
    // queue that grows to megabytes, so a client that pipelines requests and
    // never reads has a few of them answered, not every one.
    const int unsent = kMostUnsentInKernel;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof(unsent));
    set_cloexec(sock);
}

RoutedHttpServer::RoutedHttpServer() {
    // A refused request is answered before the library routes it or reads its
    // body: the refusal rides on the library's 100-continue step.
    set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
        const RequestContext* record = RequestContext::serving();
        const FrontRefusal* refusal = record ? record->refusal : nullptr;
        if (!refusal) return 100;
        if (refusal->judge) {
            const int status = refusal->judge->answer ? refusal->judge->answer(req, res) : 0;
            // Served after all: its body is read here, and the connection closes after the answer.
            return status == 0 ? 100 : status;
        }
        res.status = refusal->status;
        // Invalid UTF-8 in a message must not turn the answer into a crash.
        res.set_content(make_error_json(refusal->message, refusal->type)
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
        return refusal->status;
    });
    // A route's answer is cut by the request's one range as the library writes it.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (const RequestContext* record = RequestContext::serving()) answer_range(record->range, res);
    });
}

void RoutedHttpServer::set_server_socket(socket_t sock) {
    control_.ending = sock == INVALID_SOCKET;
    // Once it sees no socket, the library cuts an answer between two calls of
    // its provider, short of the grace the requests in flight are given: they
    // keep it, and their reads and writes fail at its end instead.
    if (sock != INVALID_SOCKET) {
        svr_sock_ = sock;
        return;
    }
    std::lock_guard<std::mutex> lock(waker_mutex_);
    if (waker_) waker_();
}

void RoutedHttpServer::set_ending_waker(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(waker_mutex_);
    waker_ = std::move(wake);
}

void RoutedHttpServer::abort_connections_after(std::chrono::milliseconds grace) {
    const auto at = (std::chrono::steady_clock::now() + grace).time_since_epoch().count();
    for (auto current = control_.abort_at.load();
         at < current && !control_.abort_at.compare_exchange_weak(current, at);) {}
}

uint64_t RoutedHttpServer::body_limit() const { return body_limit_ ? body_limit_ : request_body_limit(); }

bool RoutedHttpServer::admits_head(ClientConnection& connection) const {
    if (!judge_.refuses) return true;
    ConnectionStream& stream = connection.stream;
    httplib::Request req;
    std::string replaced_host;
    if (!read_head(stream.head(), req, replaced_host)) return true;
    stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    stream.get_local_ip_and_port(req.local_addr, req.local_port);
    return !judge_.refuses(req, replaced_host);
}

std::unique_ptr<ClientConnection> RoutedHttpServer::accept_connection(socket_t sock) {
    return std::make_unique<ClientConnection>(sock, control_, timeout(read_timeout_sec_, read_timeout_usec_),
                                              timeout(write_timeout_sec_, write_timeout_usec_), keep_alive_max_count_);
}

ConnectionLoop::Rules RoutedHttpServer::wait_rules() const {
    ConnectionLoop::Rules rules;
    rules.idle = std::chrono::seconds(keep_alive_timeout_sec_);
    rules.head = head_timeout_;
    rules.body_grace = body_grace_;
    rules.ahead.max_head_bytes = kMaxHeadBytes;
    rules.ahead.body_limit = body_limit();
    return rules;
}

// Refuses what must not be served, lets the library answer the rest, and says
// whether the connection can carry another request.
RoutedHttpServer::Next RoutedHttpServer::serve(ClientConnection& connection, ConnectionStream::Ahead ahead) {
    ConnectionStream& stream = connection.stream;
    bool last = connection.requests_left <= 1;
    if (connection.requests_left > 0) --connection.requests_left;
    // Read once: the setting's lookup costs more than the rest of the framing.
    const uint64_t limit = body_limit();
    using Ahead = ConnectionStream::Ahead;
    FrontRefusal refusal = ahead == Ahead::Complete ? refusal_of(stream, limit)
                           : ahead == Ahead::HeadOnly || ahead == Ahead::TimedOut
                               ? refusal_without_body(stream, ahead, judge_)
                               : FrontRefusal{};
    // Told to the library as the last request, which then says so in its answer.
    last = last || refusal.framing.close;
    // The library would answer a Range header it cannot read with a 416 of its own, before any route.
    std::vector<std::string> ranges;
    const bool head_read = ahead == Ahead::Complete || ahead == Ahead::HeadOnly || ahead == Ahead::TimedOut;
    if (head_read) ranges = stream.take_head_fields("range");
    // No answer is encoded: the library would gzip or brotli every answer of a
    // client that accepts it (every SDK and browser does), at more CPU than the
    // answer itself on a local connection (brotli some 10 ms for 8 KB), as
    // neither the children nor a plain reverse proxy do.
    if (head_read) (void)stream.take_head_fields("accept-encoding");
    // The library percent-decodes every field value: a key is checked as sent.
    std::optional<std::string> authorization;
    std::optional<std::string> api_key;
    if (head_read && refusal.framing.authorization) authorization = stream.head_field("authorization");
    if (head_read && refusal.framing.api_key) api_key = stream.head_field("x-api-key");
    stream.begin_message(refusal.framing, limit);
    RequestContext& record = stream.request_record();
    record.sent_keys.authorization = std::move(authorization);
    record.sent_keys.api_key = std::move(api_key);
    bool connection_closed = false;
    bool ok = false;
    // Reached through one reference: the library's std::function holds a
    // capture of one pointer in place, where three took an allocation a request.
    struct Setup {
        ConnectionStream& stream;
        FrontRefusal& refusal;
        RequestContext& record;
        std::vector<std::string>& ranges;
        bool keys_kept;  // the record holds the key fields of the head the front read
    } setup{.stream = stream, .refusal = refusal, .record = record, .ranges = ranges, .keys_kept = head_read};
    {
        const ClientProbe::Serving serving(stream);
        const RequestContext::Serving serving_record(record);
        ok = process_request(stream, last, connection_closed, [&setup](httplib::Request& req) {
            route_by_path(req, setup.record.replaced_host);
            if (setup.keys_kept) setup.record.sent_keys.request = &req;
            for (std::string& value : setup.ranges) req.headers.emplace("Range", std::move(value));
            setup.record.range = requested_range(req);
            setup.refusal.apply_to(req, setup.record);
            // A body of announced length is read into one block, not into one that grows
            // by copies; claims beyond the default limit grow as they arrive.
            const RequestFraming& framing = setup.refusal.framing;
            if (setup.refusal.status == 0 && framing.kind == BodyFraming::Length)
                req.body.reserve(std::min(framing.length, kDefaultRequestBodyLimit));
            if (setup.refusal.status == 0) drop_outgrown_form_type(req, framing);
            // The coding as the library reads it (the first value, percent-decoded) is the one it undoes.
            if (setup.refusal.status == 0 && framing.content_coding)
                setup.stream.decode_body(req.get_header_value("Content-Encoding"));
        });
    }
    if (!stream.flush()) ok = false;
    // The client has its reply: what a stream's child closed is reopened now, not by the next post.
    utils::HttpClient::replace_closed_stream_connections();
    if (stream.body_bytes() >= kTrimAfterBytes || stream.bytes_written() >= kTrimAfterBytes) {
        // The allocator keeps freed memory for reuse; a large request's peak would stay for good.
        ::malloc_trim(0);
    }
    const bool complete = stream.message_complete();
    const bool unframed = stream.unframed_answer();
    stream.end_message();
    if (!complete) return control_.ending ? Next::Close : Next::Drain;
    if (!ok || connection_closed || refusal.status != 0 || refusal.judge || last || unframed || control_.ending)
        return Next::Close;
    return Next::Wait;
}

// The connection loop, with its workers, of one accept loop.
class UpgradableFrontServer::Serving {
public:
    Serving(UpgradableFrontServer& front, size_t workers)
        : front_(front), routed_(*front.routed_), loop_(routed_.control(), handlers(), workers) {
        loop_.start();
        routed_.set_ending_waker([this] { loop_.wake(); });
    }

    ~Serving() {
        routed_.set_ending_waker({});
        loop_.stop();
    }

    // On the accept thread: the worker that sees the first request come answers it.
    void accept(socket_t sock, const sockaddr_storage& peer) {
        std::unique_ptr<ClientConnection> connection = routed_.accept_connection(sock);
        connection->stream.know_addresses(&peer, front_.bound_address_ ? &*front_.bound_address_ : nullptr);
        loop_.watch(std::move(connection), ConnectionLoop::Wait::FirstRequest, routed_.wait_rules());
    }

private:
    using Ahead = ConnectionStream::Ahead;

    ConnectionLoop::Handlers handlers() {
        ConnectionLoop::Handlers handlers;
        handlers.request = [this](std::unique_ptr<ClientConnection> connection, Ahead ahead) {
            serve(std::move(connection), ahead);
        };
        handlers.judge = [this](ClientConnection& connection) { return routed_.admits_head(connection); };
        if (front_.upgrade_handler_) {
            handlers.upgrade = [this](std::unique_ptr<ClientConnection> connection) { upgrade(std::move(connection)); };
        }
        return handlers;
    }

    void upgrade(std::unique_ptr<ClientConnection> connection) {
        if (front_.upgrade_handler_(connection->socket.get())) {
            connection->socket.release();  // the WebSocket server owns it now
            return;
        }
        // Not taken over: answered as HTTP, its request still unread.
        loop_.watch(std::move(connection), ConnectionLoop::Wait::NextRequest, routed_.wait_rules());
    }

    void serve(std::unique_ptr<ClientConnection> connection, Ahead ahead) {
        for (;;) {
            const RoutedHttpServer::Next next = routed_.serve(*connection, ahead);
            if (connection->stream.has_unsent()) {
                // The client takes the rest of the answer first, without this thread.
                connection->after_flush = next == RoutedHttpServer::Next::Close ? ClientConnection::AfterFlush::Close
                                          : next == RoutedHttpServer::Next::Drain
                                              ? ClientConnection::AfterFlush::Drain
                                              : ClientConnection::AfterFlush::NextRequest;
                return loop_.watch(std::move(connection), ConnectionLoop::Wait::Flush, routed_.wait_rules());
            }
            switch (next) {
            case RoutedHttpServer::Next::Close:
                return close_connection(std::move(connection));
            case RoutedHttpServer::Next::Drain:
                // Closing with unread input resets the connection, and the
                // client could lose the answer still on its way: the input
                // runs dry first.
                ::shutdown(connection->socket.get(), SHUT_WR);
                return loop_.watch(std::move(connection), ConnectionLoop::Wait::Drain, routed_.wait_rules());
            case RoutedHttpServer::Next::Wait:
                break;
            }
            const ConnectionLoop::Rules rules = routed_.wait_rules();
            // A request already sent behind this one is answered at once;
            // otherwise the connection waits for its next one in the loop
            // (a read that finds nothing would cost a system call), which
            // hands it back when that request came meanwhile.
            ahead = connection->stream.request_begun() || routed_.control().ending ? loop_.read_kept(*connection, rules)
                                                                                   : Ahead::Pending;
            if (ahead == Ahead::Closed) return close_connection(std::move(connection));
            if (ahead == Ahead::Pending) {
                ConnectionLoop::Handback back = loop_.watch_kept(std::move(connection), rules);
                if (!back.connection) return;
                connection = std::move(back.connection);
                ahead = back.ahead;
            }
            // The next request waits its turn behind others that wait.
            if (loop_.others_waiting()) return loop_.requeue(std::move(connection), ahead);
        }
    }

    UpgradableFrontServer& front_;
    RoutedHttpServer& routed_;
    ConnectionLoop loop_;
};

UpgradableFrontServer::UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler)
    : routed_(routed), upgrade_handler_(std::move(upgrade_handler)) {
    set_socket_options(listening_socket_options);
}

int UpgradableFrontServer::bind_listening(const std::string& host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    bound_address_.reset();
    if (bound <= 0) return bound;
    // The library listens with a backlog of 5; listening again only raises it.
    ::listen(svr_sock_, utils::max_listen_backlog());
    // Accepted sockets inherit the keep-alive options, so each is spared setting them.
    if (!utils::configure_tcp_keepalive(svr_sock_))
        LOG_DEBUG("Server") << "Failed to configure TCP keep-alive on the listening socket";
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0 && !is_wildcard(address))
        bound_address_ = address;
    return bound;
}

bool UpgradableFrontServer::accept_connections() {
    accepting_ = true;
    utils::ScopeExit ended([this] { accepting_ = false; });
    LOG_DEBUG("Server") << "Serving with " << workers_ << " worker threads";
    Serving serving(*this, workers_);
    for (;;) {
        const socket_t listener = svr_sock_;
        if (listener == INVALID_SOCKET) return true;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (sock >= 0) {
            serving.accept(sock, peer);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: the queued connections wait until some close.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Ended by stop_listening, or the socket failed.
        return svr_sock_ == INVALID_SOCKET;
    }
}

void UpgradableFrontServer::stop_listening() {
    stopped_ = true;
    const utils::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET));
    if (sock) ::shutdown(sock.get(), SHUT_RDWR);
}

}  // namespace nimbo
