#include "server/front/websocket/websocket_server.h"

#include <libwebsockets.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/front/http_listener.h"
#include "server/front/websocket/websocket_streams.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/process/process_manager.h"

namespace nimbo {

namespace {

constexpr const char* kProtocolName = "nimbari-realtime";
constexpr size_t kReceiveBufferBytes = 65536;
// Request header values and query items read here; longer ones count as absent.
constexpr int kHeaderLimit = 511;
constexpr int kPathLimit = 255;
constexpr size_t kPeerLimit = 128;
// How long a connection closed for falling behind, or whose peer sent its
// close frame, may take to read the server's close frame.
constexpr int kCloseFrameSeconds = 5;
constexpr const char* kOverflowReason = "reader too slow";
// The largest frame written at once: a large message (a log snapshot) goes
// out frame by frame as the reader takes them, and the library never holds
// more than one frame the socket did not take.
constexpr size_t kFrameBytes = 16 * 1024;
constexpr const char* kTooLargeReason = "message too large";
constexpr const char* kTotalTooLargeReason = "unfinished messages past the server's bound";
// The close codes of a stopping server. The library names no 1012, the IANA
// registry's "Service Restart": the server is replaced and a client may
// connect again at once.
constexpr auto kServiceRestart = static_cast<lws_close_status>(1012);
constexpr const char* kGoingAwayReason = "server shutting down";
constexpr const char* kRestartReason = "server restarting";
// What a handshake the library cannot complete is answered, as the HTTP
// front answers these paths.
constexpr const char* kBadHandshake = "Bad WebSocket handshake: it needs a Host and a Sec-WebSocket-Key of 16 bytes";
constexpr size_t kWebSocketKeyBytes = 16;
// The queues' bytes are counted for the heap's return in units of this many,
// so that a wave of at least HeapReturnPolicy::kMany of them (8 MiB) gone
// hands the heap back.
constexpr size_t kHeapUnitBytes = 128 * 1024;

// Process-wide, so that no id is ever given to two connections, even by two
// server generations: a late message for a closed connection reaches no one.
std::atomic<uint64_t> g_next_connection_id{1};

// Set when the library's accept found no descriptor left. Its listening
// socket then stays readable, so the loop would spin on it, logging a line
// each turn, until some descriptor closes.
std::atomic<bool> g_accept_short{false};
// How long the loop waits for a descriptor to close before it looks again.
constexpr auto kDescriptorWait = std::chrono::milliseconds(10);
// A shortage that comes back within this is the same one, not logged again.
constexpr auto kShortageGap = std::chrono::seconds(1);

// The library's line for an accept that failed for lack of descriptors.
bool accept_short_of_descriptors(std::string_view text) {
    constexpr std::string_view kAccept = "accept: errno ";
    if (!text.starts_with(kAccept)) return false;
    int error = 0;
    const auto [end, failure] = std::from_chars(text.data() + kAccept.size(), text.data() + text.size(), error);
    return failure == std::errc() && end == text.data() + text.size() && utils::is_descriptor_shortage(error);
}

void emit_library_log(int level, const char* line) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (accept_short_of_descriptors(text)) {
        g_accept_short = true;
        return;
    }
    if (waking_service_loop()) {
        std::cerr << "[WebSocket] " << text << std::endl;
        return;
    }
    if (level & LLL_ERR) {
        LOG_ERROR("WebSocket") << text;
    } else {
        LOG_WARNING("WebSocket") << text;
    }
}

// The addresses the HTTP listener binds for the host, one per family; an
// empty host is 127.0.0.1. The listener has warned of a missing family.
std::vector<std::string> bind_addresses(const std::string& host) {
    if (host.empty()) return {"127.0.0.1"};
    std::vector<std::string> addresses;
    for (const int family : {AF_INET, AF_INET6}) {
        std::string address = HttpListener::resolve_host_to_ip(family, host, false);
        if (!address.empty()) addresses.push_back(std::move(address));
    }
    return addresses;
}

// True once the peer has shut its side of the connection down.
bool peer_has_left(lws* wsi) {
    const int fd = lws_get_socket_fd(wsi);
    if (fd < 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Answers a refused upgrade with 401, so a client can tell a wrong key from
// a network fault; non-zero, as the upgrade filter refuses.
int refuse_unauthorized(lws* wsi) {
    lws_return_http_status(wsi, HTTP_STATUS_UNAUTHORIZED, nullptr);
    return 1;
}

// Answers a refused upgrade with 400 and a JSON body saying why, as the HTTP
// front does; non-zero, as the upgrade filter refuses.
int refuse_bad_handshake(lws* wsi) {
    static const std::string body = nlohmann::json{{"error", kBadHandshake}}.dump();
    std::vector<unsigned char> out(LWS_PRE + std::max<size_t>(body.size(), 512));
    unsigned char* const start = out.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = out.data() + out.size() - 1;
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_BAD_REQUEST, "application/json", body.size(), &p, end) != 0 ||
        lws_finalize_write_http_header(wsi, start, &p, end) != 0) {
        return 1;
    }
    std::memcpy(start, body.data(), body.size());
    lws_write(wsi, start, body.size(), LWS_WRITE_HTTP_FINAL);
    return 1;
}

// The header's value; absent when missing, empty or longer than the limit.
std::optional<std::string> header(lws* wsi, lws_token_indexes token, int limit = kHeaderLimit) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0 || length > limit) return std::nullopt;
    std::string value(static_cast<size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return std::nullopt;
    value.resize(std::strlen(value.c_str()));
    if (value.empty()) return std::nullopt;
    return value;
}

// The value of the query parameter `name` (given with its "="), also when
// empty; absent when the request has no such item.
std::optional<std::string> query_value(lws* wsi, const char* name) {
    char item[kHeaderLimit + 1] = {0};
    const char* value = lws_get_urlarg_by_name(wsi, name, item, sizeof item);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string request_path(lws* wsi) { return header(wsi, WSI_TOKEN_GET_URI, kPathLimit).value_or(""); }

// Whether the library can answer the upgrade: it needs a Host and the
// client's key, which is 16 bytes in base64.
bool handshake_complete(lws* wsi) {
    if (!header(wsi, WSI_TOKEN_HOST)) return false;
    const auto key = header(wsi, WSI_TOKEN_KEY);
    const auto decoded = key ? utils::base64_decode_strict(*key) : std::nullopt;
    return decoded && decoded->size() == kWebSocketKeyBytes;
}

std::optional<std::string> upgrade_credential(lws* wsi) {
    return find_credential({.authorization = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION),
                            .query_api_key = query_value(wsi, "api_key="),
                            .protocols = header(wsi, WSI_TOKEN_PROTOCOL)});
}

// Closes the connection with the code and the reason; the callback's answer.
int close_with(lws* wsi, lws_close_status code, const char* reason) {
    lws_close_reason(wsi, code, reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), std::strlen(reason));
    return -1;
}

// A member as text; empty when absent or not text.
std::string text_member(const nlohmann::json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The loop's timer for a heap return the policy put off; the callback finds
// the server through it.
struct WebSocketServer::HeapTimer {
    lws_sorted_usec_list_t timer{};  // first, so that the timer's address is the object's
    WebSocketServer* server = nullptr;
};

WebSocketServer::WebSocketServer(Options options)
    : host_(std::move(options.host)),
      port_(options.port),
      keys_(WsKeys::from_environment()),
      origin_check_(std::move(options.origin_check)),
      sessions_(std::move(options.sessions)),
      table_(std::make_shared<WsConnectionTable>(options.limits)),
      log_streams_(std::make_shared<LogStreams>(table_)),
      protocols_(new lws_protocols[2]()),
      heap_timer_(std::make_unique<HeapTimer>()) {
    heap_timer_->server = this;
    if (port_ <= 0) {
        port_ = utils::ProcessManager::find_free_port(kFirstAutomaticPort);
        port_reserved_ = port_ > 0;
    }
    protocols_[0].name = kProtocolName;
    protocols_[0].callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t length) {
        return ws_callback(wsi, static_cast<int>(reason), user, in, length);
    };
    protocols_[0].per_session_data_size = sizeof(SessionData);
    protocols_[0].rx_buffer_size = kReceiveBufferBytes;
    LOG_INFO("WebSocket") << "Configured port: " << port_;
}

WebSocketServer::~WebSocketServer() {
    stop();
    sessions_.reset();
    if (port_reserved_) utils::ProcessManager::release_port(port_);
}

bool WebSocketServer::start() {
    if (running_) return true;
    lws_set_log_level(LLL_ERR | LLL_WARN, emit_library_log);
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = protocols_.get();
    info.user = this;
    // Every virtual host fails a text message that is not UTF-8 with 1007, as
    // the protocol asks, instead of reading it as JSON, and never echoes a
    // close reason that is not UTF-8.
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    info.gid = -1;
    info.uid = -1;
    lws_context* context = lws_create_context(&info);
    if (!context) {
        LOG_ERROR("WebSocket") << "Failed to create context on port " << port_;
        return false;
    }
    lws_vhost* vhost = create_vhosts(context, info);
    if (!vhost) {
        LOG_ERROR("WebSocket") << "Failed to create vhost on port " << port_;
        lws_context_destroy(context);
        return false;
    }
    context_ = context;
    vhost_ = vhost;
    table_->set_context(context);
    {
        std::lock_guard<std::mutex> lock(adoption_mutex_);
        adopting_ = true;
    }
    running_ = true;
    service_thread_ = utils::WorkerThread([this] { service_loop(); });
    LOG_INFO("WebSocket") << "Server started on port " << port_;
    return true;
}

// One listening virtual host per address of the host, each bound to that
// address, or one that does not listen without a port. An IPv6 one takes IPv4
// too, as the HTTP listener's does: "::" is then reached on 127.0.0.1 on both
// ports. The first takes the sockets the HTTP front hands over.
lws_vhost* WebSocketServer::create_vhosts(lws_context* context, const lws_context_creation_info& base) {
    if (port_ <= 0) return lws_create_vhost(context, &base);
    const std::vector<std::string> addresses = bind_addresses(host_);
    lws_vhost* first = nullptr;
    for (const std::string& address : addresses) {
        lws_context_creation_info info = base;
        const bool ipv6 = address.find(':') != std::string::npos;
        info.port = port_;
        info.iface = address.c_str();
        info.vhost_name = ipv6 ? "ipv6" : "ipv4";
        info.options |= ipv6 ? LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY : LWS_SERVER_OPTION_DISABLE_IPV6;
        lws_vhost* vhost = lws_create_vhost(context, &info);
        if (!vhost) return nullptr;
        if (!first) first = vhost;
    }
    return first;
}

void WebSocketServer::stop() { stop_with(LWS_CLOSE_STATUS_GOINGAWAY); }

void WebSocketServer::stop_for_restart() { stop_with(kServiceRestart); }

void WebSocketServer::stop_with(int close_code) {
    if (!running_) return;
    {
        // Sockets handed over from now on stay with the HTTP front.
        std::lock_guard<std::mutex> lock(adoption_mutex_);
        adopting_ = false;
    }
    close_code_ = close_code;
    running_ = false;
    lws_context* context = table_->take_context();
    service_thread_.join();
    lws_sul_cancel(&heap_timer_->timer);
    // Only now: the service thread keeps it up to date while it runs.
    if (span_listener_ != 0) {
        remove_span_stream_listener(span_listener_);
        span_listener_ = 0;
    }
    // The library cuts the connections that did not close in the grace here,
    // on this thread, through the close callbacks.
    lws_context_destroy(context);
    context_ = nullptr;
    vhost_ = nullptr;
    for (const auto& [id, connection] : table_->remove_all()) end_connection(id, connection);
    pending_credentials_.clear();
    std::vector<int> unadopted;
    {
        std::lock_guard<std::mutex> lock(adoption_mutex_);
        unadopted.swap(pending_adoptions_);
    }
    for (int socket : unadopted) ::close(socket);
    LOG_INFO("WebSocket") << "Server stopped";
}

bool WebSocketServer::adopt_socket(int socket) {
    {
        std::lock_guard<std::mutex> lock(adoption_mutex_);
        if (!adopting_) return false;
        pending_adoptions_.push_back(socket);
    }
    table_->wake();
    return true;
}

void WebSocketServer::send_json(uint64_t id, const nlohmann::json& message) { table_->send_json(id, message); }

void WebSocketServer::service_loop() {
    while (running_) {
        lws_service(context_, 0);
        if (g_accept_short.exchange(false)) wait_for_descriptors();
        drain_pending_adoptions();
        sweep_writes();
        watch_queued_bytes();
    }
    close_connections();
}

void WebSocketServer::wait_for_descriptors() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shortage_ > kShortageGap) {
        LOG_WARNING("WebSocket") << "Out of file descriptors: new connections wait in the queue until some close";
    }
    last_shortage_ = now;
    std::this_thread::sleep_for(kDescriptorWait);
}

// Every open connection is asked for its close frame; the loop serves them
// until all have closed or the grace is over. A reader that takes nothing
// never gets the frame and keeps the loop no longer than the grace.
void WebSocketServer::close_connections() {
    for (lws* handle : table_->handles()) lws_callback_on_writable(handle);
    // Wakes the loop at the end of the grace should nothing else.
    lws_sorted_usec_list_t grace_timer{};
    lws_sul_schedule(
        context_, 0, &grace_timer, [](lws_sorted_usec_list_t*) {}, static_cast<lws_usec_t>(kCloseGraceMs) * 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseGraceMs);
    while (open_connections_ > 0 && std::chrono::steady_clock::now() < deadline) lws_service(context_, 0);
    lws_sul_cancel(&grace_timer);
}

void WebSocketServer::drain_pending_adoptions() {
    std::vector<int> sockets;
    {
        std::lock_guard<std::mutex> lock(adoption_mutex_);
        sockets.swap(pending_adoptions_);
    }
    for (int socket : sockets) {
        lws_sock_file_fd_type descriptor{};
        descriptor.sockfd = socket;
        // The front only peeked: the library reads the whole upgrade request.
        // A failed adoption closes the socket itself.
        const auto type = static_cast<lws_adoption_type>(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP);
        if (!lws_adopt_descriptor_vhost(vhost_, type, descriptor, nullptr, nullptr)) {
            LOG_WARNING("WebSocket") << "Failed to adopt upgraded socket";
        }
    }
}

void WebSocketServer::sweep_writes() {
    const WsConnectionTable::Sweep sweep = table_->sweep();
    for (const WsConnectionTable::Overflow& overflow : sweep.overflows) {
        log_overflow(overflow);
        // A reader that never reads never takes the close frame either.
        lws_set_timeout(overflow.handle, PENDING_TIMEOUT_CLOSE_SEND, kCloseFrameSeconds);
    }
    for (lws* handle : sweep.writable) lws_callback_on_writable(handle);
}

void WebSocketServer::log_overflow(const WsConnectionTable::Overflow& overflow) const {
    const WsLimits& limits = table_->limits();
    if (overflow.for_total) {
        LOG_WARNING("WebSocket") << "Closing connection " << overflow.id
                                 << " with 1008: the readers together fell behind by more than "
                                 << limits.max_total_queued_bytes << " bytes, its reader the most, by "
                                 << overflow.queued_bytes << " bytes";
    } else {
        LOG_WARNING("WebSocket") << "Closing connection " << overflow.id << " with 1008: its reader fell behind by "
                                 << overflow.queued_bytes << " bytes (limit " << limits.max_queued_bytes << ")";
    }
}

int WebSocketServer::ws_callback(lws* wsi, int reason, void* user, void* in, size_t length) {
    lws_context* context = lws_get_context(wsi);
    auto* server = context ? static_cast<WebSocketServer*>(lws_context_user(context)) : nullptr;
    if (!server) return 0;
    try {
        return server->handle_callback(wsi, reason, static_cast<SessionData*>(user), in, length);
    } catch (const std::exception& e) {
        LOG_ERROR("WebSocket") << "Connection failed: " << e.what();
    } catch (...) {
        LOG_ERROR("WebSocket") << "Connection failed with an unknown error";
    }
    return -1;
}

int WebSocketServer::handle_callback(lws* wsi, int reason, SessionData* data, void* in, size_t length) {
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return data ? filter_upgrade(wsi, *data) : 1;
    case LWS_CALLBACK_ESTABLISHED:
        if (data) on_established(wsi, *data);
        return 0;
    case LWS_CALLBACK_RECEIVE:
        return data && in ? on_receive(wsi, *data, static_cast<const char*>(in), length) : 0;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return data ? on_writable(wsi, *data) : 0;
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        // The library answers with its close frame once the reader took what
        // waits before it; one that reads nothing more would hold the
        // connection for good.
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, kCloseFrameSeconds);
        return 0;
    case LWS_CALLBACK_CLOSED:
        pending_credentials_.erase(wsi);
        if (data && data->id != 0) on_closed(data->id);
        return 0;
    case LWS_CALLBACK_WSI_DESTROY:
        // A connection that died between the filter and establishment.
        pending_credentials_.erase(wsi);
        return 0;
    case LWS_CALLBACK_HTTP:
        return answer_plain_http(wsi);
    default:
        return 0;
    }
}

int WebSocketServer::filter_upgrade(lws* wsi, SessionData& data) {
    data = SessionData{};
    if (const auto origin = header(wsi, WSI_TOKEN_ORIGIN)) {
        const std::string host_header = header(wsi, WSI_TOKEN_HOST).value_or("");
        if (origin_check_ && !origin_check_(*origin, host_header, host_)) {
            LOG_WARNING("WebSocket") << "Rejected connection from unauthorized origin: " << log::printable(*origin);
            return 1;
        }
    }
    const std::string path = request_path(wsi);
    const WsEndpointKind kind = classify_websocket_path(path);
    if (kind == WsEndpointKind::None) return 1;
    std::optional<std::string> credential = upgrade_credential(wsi);
    switch (admit_upgrade(keys_, kind, credential)) {
    case WsAdmission::MissingCredential:
        LOG_WARNING("WebSocket") << "Rejected upgrade for path: " << log::printable(path)
                                 << " due to missing credentials";
        return refuse_unauthorized(wsi);
    case WsAdmission::InvalidKey:
        LOG_WARNING("WebSocket") << "Rejected websocket connection with invalid API key for " << log::printable(path);
        return refuse_unauthorized(wsi);
    case WsAdmission::Authenticated:
        data.authenticated = true;
        break;
    case WsAdmission::AwaitingAuth:
        data.authenticated = false;
        break;
    }
    if (!handshake_complete(wsi)) {
        LOG_WARNING("WebSocket") << "Rejected upgrade for path: " << log::printable(path)
                                 << " without a Host or a valid Sec-WebSocket-Key";
        return refuse_bad_handshake(wsi);
    }
    pending_credentials_[wsi] = std::move(credential);
    return 0;
}

void WebSocketServer::on_established(lws* wsi, SessionData& data) {
    data.id = g_next_connection_id++;
    if (const int fd = lws_get_socket_fd(wsi); fd >= 0) utils::configure_tcp_keepalive(fd);
    char peer[kPeerLimit] = {0};
    lws_get_peer_simple(wsi, peer, sizeof peer);
    if (peer[0] != '\0' && std::strstr(peer, "ENOTCONN") == nullptr) {
        LOG_DEBUG("WebSocket") << "New connection from: " << peer << " (id: " << data.id << ")";
    } else {
        LOG_DEBUG("WebSocket") << "Transient connection closed before handshake (id: " << data.id << ")";
    }

    std::optional<std::string> credential;
    if (const auto pending = pending_credentials_.find(wsi); pending != pending_credentials_.end()) {
        credential = std::move(pending->second);
        pending_credentials_.erase(pending);
    } else {
        credential = upgrade_credential(wsi);
    }
    WsConnection connection;
    connection.kind = classify_websocket_path(request_path(wsi));
    connection.token = credential.value_or("");
    connection.token_hash = telemetry::sha256_hex(connection.token);
    connection.client_session_id = query_value(wsi, "client_session_id=").value_or("");
    connection.authenticated = data.authenticated;
    const WsEndpointKind kind = connection.kind;
    table_->add(data.id, wsi, std::move(connection));
    connection_heap_.held(++open_connections_);

    if (kind == WsEndpointKind::Realtime) start_realtime_session(data.id, query_value(wsi, "model="));
    update_span_listener();
    // Established while the server stops: it is closed with the others.
    if (!running_) lws_callback_on_writable(wsi);
}

int WebSocketServer::on_receive(lws* wsi, const SessionData& data, const char* bytes, size_t length) {
    const bool message_ends = lws_remaining_packet_payload(wsi) == 0 && lws_is_final_fragment(wsi);
    std::string message;
    const WsReceive received = table_->append_received(data.id, bytes, length, message_ends, message);
    for (const WsConnectionTable::UnfinishedClose& dropped : table_->take_unfinished_closes()) {
        LOG_WARNING("WebSocket") << "Closing connection " << dropped.id
                                 << " with 1009: the unfinished messages of all connections passed "
                                 << table_->limits().max_total_received_bytes << " bytes, its message the largest, "
                                 << dropped.dropped_bytes << " bytes";
        // A peer that reads nothing never takes the close frame either.
        lws_set_timeout(dropped.handle, PENDING_TIMEOUT_CLOSE_SEND, kCloseFrameSeconds);
        lws_callback_on_writable(dropped.handle);
    }
    switch (received) {
    case WsReceive::Complete:
        on_message(data.id, message);
        return 0;
    case WsReceive::TooLarge:
        LOG_WARNING("WebSocket") << "Closing connection " << data.id << " with 1009: a message passed "
                                 << table_->limits().max_message_bytes << " bytes";
        return close_with(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, kTooLargeReason);
    case WsReceive::TotalTooLarge:
        LOG_WARNING("WebSocket") << "Closing connection " << data.id
                                 << " with 1009: the unfinished messages of all connections passed "
                                 << table_->limits().max_total_received_bytes << " bytes";
        return close_with(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, kTotalTooLargeReason);
    case WsReceive::Partial:
    case WsReceive::Unknown:
        return 0;
    }
    return 0;
}

int WebSocketServer::on_writable(lws* wsi, const SessionData& data) {
    // A reader that shut its side down takes nothing more: it is closed
    // rather than left with a frame the library cannot send.
    if (peer_has_left(wsi)) return -1;
    // Stopping: what is still queued is dropped for the close frame.
    if (!running_) {
        const auto code = static_cast<lws_close_status>(close_code_);
        return close_with(wsi, code, code == kServiceRestart ? kRestartReason : kGoingAwayReason);
    }
    WsConnectionTable::Frame frame;
    switch (table_->next_out(data.id, kFrameBytes, frame)) {
    case WsConnectionTable::Next::Nothing:
        return 0;
    case WsConnectionTable::Next::Close:
        return close_with(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, kOverflowReason);
    case WsConnectionTable::Next::CloseUnfinished:
        return close_with(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, kTotalTooLargeReason);
    case WsConnectionTable::Next::Frame:
        break;
    }
    write_buffer_.resize(LWS_PRE + frame.bytes.size());
    std::memcpy(write_buffer_.data() + LWS_PRE, frame.bytes.data(), frame.bytes.size());
    const auto flags = static_cast<lws_write_protocol>(
        lws_write_ws_flags(LWS_WRITE_TEXT, frame.starts_message ? 1 : 0, frame.ends_message ? 1 : 0));
    const int written = lws_write(wsi, write_buffer_.data() + LWS_PRE, frame.bytes.size(), flags);
    if (written < 0) return -1;
    if (static_cast<size_t>(written) < frame.bytes.size()) {
        LOG_ERROR("WebSocket") << "Error writing to connection " << data.id;
    } else if (frame.more) {
        lws_callback_on_writable(wsi);
    }
    return 0;
}

void WebSocketServer::on_closed(uint64_t id) {
    if (const auto connection = table_->remove(id)) {
        end_connection(id, *connection);
        --open_connections_;
        connection_heap_.closed(HeapReturnPolicy::Clock::now());
        return_heap();
    }
    update_span_listener();
}

void WebSocketServer::watch_queued_bytes() {
    const size_t units = table_->total_queued_bytes() / kHeapUnitBytes;
    if (units == queued_units_) return;
    const size_t before = std::exchange(queued_units_, units);
    if (units > before) {
        queue_heap_.held(units);
        return;
    }
    queue_heap_.closed(HeapReturnPolicy::Clock::now(), before - units);
    return_heap();
}

void WebSocketServer::return_heap() {
    // While stopping, the library is taking its timers down.
    if (!running_) return;
    const auto now = HeapReturnPolicy::Clock::now();
    // Both asked, so that each knows when it is due next.
    const bool connections_due = connection_heap_.due(open_connections_, now);
    const bool queues_due = queue_heap_.due(queued_units_, now);
    if (connections_due || queues_due) ::malloc_trim(0);
    const auto wake_at = std::min(connection_heap_.wake_at(), queue_heap_.wake_at());
    if (wake_at == HeapReturnPolicy::Clock::time_point::max()) return;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(wake_at - now);
    lws_sul_schedule(
        context_, 0, &heap_timer_->timer,
        [](lws_sorted_usec_list_t* timer) { reinterpret_cast<HeapTimer*>(timer)->server->return_heap(); },
        std::max<lws_usec_t>(delay.count(), 1));
}

void WebSocketServer::end_connection(uint64_t id, const WsConnection& connection) {
    if (!connection.session_id.empty() && sessions_) sessions_->close_session(connection.session_id);
    if (connection.kind == WsEndpointKind::Logs) log_streams_->unsubscribe(id);
}

int WebSocketServer::answer_plain_http(lws* wsi) {
    const bool endpoint = classify_websocket_path(request_path(wsi)) != WsEndpointKind::None;
    const unsigned int status = endpoint ? HTTP_STATUS_BAD_REQUEST : HTTP_STATUS_NOT_FOUND;
    const char* body = endpoint ? "This endpoint only accepts WebSocket upgrade requests" : nullptr;
    if (lws_return_http_status(wsi, status, body)) return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

void WebSocketServer::on_message(uint64_t id, const std::string& text) {
    const std::optional<WsConnection> connection = table_->find(id);
    if (!connection) return;
    // Every kind reads its messages here: a hostile depth is refused before the
    // library, which copies and writes documents recursively, holds it.
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting))
        return send_error(id, std::string("Invalid JSON: ") + utils::kJsonNestingRefusal);
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return send_error(id, std::string("Invalid JSON: ") + e.what());
    }
    if (!message.is_object()) return send_error(id, "Invalid message: expected a JSON object");
    const auto type = message.find("type");
    if (type != message.end() && !type->is_string())
        return send_error(id, "Invalid message: \"type\" must be a string");
    try {
        dispatch(id, *connection, text_member(message, "type"), message);
    } catch (const std::exception& e) {
        // A member of an unexpected type, as the library reports it.
        send_error(id, std::string("Invalid message: ") + e.what());
    }
}

void WebSocketServer::dispatch(uint64_t id, const WsConnection& connection, const std::string& type,
                               const nlohmann::json& message) {
    if (type == "auth") return authenticate_message(id, connection.kind, message);
    if (!connection.authenticated) {
        return send_error(id, "Unauthorized. Please authenticate first by sending an auth message.");
    }
    if (connection.kind == WsEndpointKind::Logs) {
        if (type == "logs.subscribe") return subscribe_logs(id, message);
        return send_error(id, "Expected logs.subscribe message");
    }
    dispatch_realtime(id, connection.session_id, type, message);
}

void WebSocketServer::authenticate_message(uint64_t id, WsEndpointKind kind, const nlohmann::json& message) {
    std::string token = text_member(message, "token");
    if (token.empty()) token = text_member(message, "api_key");
    token = strip_bearer_prefix(token);
    if (!keys_.accepts(kind, token)) return send_error(id, "Invalid API key");
    std::optional<std::string> client_session_id;
    if (const auto session = message.find("client_session_id"); session != message.end()) {
        if (!session->is_string()) return send_error(id, "Invalid message: \"client_session_id\" must be a string");
        client_session_id = session->get<std::string>();
    }
    const std::string token_hash = telemetry::sha256_hex(token);
    const bool open = table_->update(id, [&](WsConnection& connection) {
        connection.token = token;
        connection.token_hash = token_hash;
        connection.authenticated = true;
        if (client_session_id) connection.client_session_id = *client_session_id;
    });
    if (!open) return;
    table_->send_json(id, {{"type", "auth.ok"}});
    update_span_listener();
}

void WebSocketServer::subscribe_logs(uint64_t id, const nlohmann::json& message) {
    std::optional<uint64_t> after_seq;
    if (const auto bound = message.find("after_seq"); bound != message.end() && !bound->is_null()) {
        if (!bound->is_number()) return send_error(id, "Invalid message: \"after_seq\" must be a number");
        after_seq = utils::json_unsigned(*bound);
    }
    // One stream per connection: a new subscription starts it anew.
    if (table_->find(id)) log_streams_->subscribe(id, after_seq);
}

void WebSocketServer::dispatch_realtime(uint64_t id, const std::string& session_id, const std::string& type,
                                        const nlohmann::json& message) {
    // Realtime messages on a span stream reach no session (its id is empty).
    RealtimeSessions* sessions = session_id.empty() ? nullptr : sessions_.get();
    if (type == "session.update") {
        // Handed on as it stands: a copy would cost as much as the client sent.
        static const nlohmann::json kNoUpdate = nlohmann::json::object();
        const auto update = message.find("session");
        if (sessions) sessions->update_session(session_id, update != message.end() ? *update : kNoUpdate);
    } else if (type == "input_audio_buffer.append") {
        const auto audio = message.find("audio");
        if (audio != message.end() && !audio->is_string())
            return send_error(id, "Invalid message: \"audio\" must be a string");
        const std::string text = audio != message.end() ? audio->get<std::string>() : std::string();
        if (sessions && !text.empty()) sessions->append_audio(session_id, text);
    } else if (type == "input_audio_buffer.commit") {
        if (sessions) sessions->commit_audio(session_id);
    } else if (type == "input_audio_buffer.clear") {
        if (sessions) sessions->clear_audio(session_id);
    } else {
        send_error(id, "Unknown message type: " + type);
    }
}

void WebSocketServer::send_error(uint64_t id, const std::string& text) {
    table_->send_json(id, {{"error", {{"message", text}, {"type", "invalid_request_error"}}}, {"type", "error"}});
}

void WebSocketServer::start_realtime_session(uint64_t id, const std::optional<std::string>& model) {
    if (!sessions_) return;
    nlohmann::json configuration = nlohmann::json::object();
    if (model) configuration["model"] = *model;
    std::weak_ptr<WsConnectionTable> table = table_;
    SendCallback send = [table, id](const nlohmann::json& event) {
        if (auto held = table.lock()) held->send_json(id, event);
    };
    const std::string session_id = sessions_->create_session(configuration, std::move(send));
    const bool open = table_->update(id, [&](WsConnection& connection) { connection.session_id = session_id; });
    if (!open) sessions_->close_session(session_id);
}

void WebSocketServer::update_span_listener() {
    const bool wanted = running_ && table_->any([](const WsConnection& connection) {
        return connection.kind == WsEndpointKind::Spans && connection.authenticated;
    });
    if (wanted == (span_listener_ != 0)) return;
    if (!wanted) {
        remove_span_stream_listener(span_listener_);
        span_listener_ = 0;
        return;
    }
    std::weak_ptr<WsConnectionTable> table = table_;
    span_listener_ = add_span_stream_listener([table, keys = keys_](const nlohmann::json& span) {
        const auto held = table.lock();
        if (!held) return;
        const WsSpanOwner owner = span_owner(span);
        const std::string message = span_stream_message(span);
        held->send_to_matching(
            [&](const WsConnection& connection) {
                return connection.kind == WsEndpointKind::Spans && connection.authenticated &&
                       span_visible(keys, owner,
                                    {.token = connection.token,
                                     .token_hash = connection.token_hash,
                                     .client_session_id = connection.client_session_id});
            },
            message);
    });
}

}  // namespace nimbo
