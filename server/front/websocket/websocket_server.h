#pragma once
// The WebSocket server: realtime transcription ("/realtime"), the live log
// stream ("/logs/stream") and the span stream ("/spans/stream", also named
// "/traces/stream"), each also under "/api/v0", "/api/v1", "/v0" and "/v1".
// One libwebsockets context with a virtual host per address of the bind host
// on a port of its own (the addresses HTTP binds, and no other), served by
// one service thread; the HTTP front hands over the upgrades it
// receives on the HTTP port (adopt_socket). The HttpListener owns it: one
// object per listener generation, never restarted once stopped.
//
// Threads: every library callback, adoption, message dispatch and call into
// the realtime sessions runs on the service thread (during stop, the close
// callbacks run on the stopping thread after the service thread ended).
// Other threads only queue messages in the connection table and wake the
// loop. Log subscribers, the span listener and session callbacks hold the
// table, never this object, so none of them can reach it once stop returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/front/heap_return_policy.h"
#include "server/front/websocket/realtime_sessions.h"
#include "server/front/websocket/websocket_access.h"
#include "server/front/websocket/websocket_connections.h"
#include "server/front/websocket/websocket_streams.h"
#include "server/front/websocket_handoff.h"
#include "server/utils/lifetime/worker_thread.h"

struct lws;
struct lws_context;
struct lws_vhost;
struct lws_protocols;
struct lws_context_creation_info;

namespace nimbo {

// Whether an upgrade's Origin may be served, given its Host header and the
// server's bind host (the HTTP front's origin rules).
using WsOriginCheck =
    std::function<bool(const std::string& origin, const std::string& host_header, const std::string& server_host)>;

class WebSocketServer final : public IWebSocketServer {
public:
    static constexpr int kFirstAutomaticPort = 9000;  // searched up to 9999

    struct Options {
        std::string host{};            // binds the addresses it resolves to, as HTTP does; "" binds 127.0.0.1
        int port = 0;                  // 0 or less: the first free port from 9000 (-1 when none is: no port of its own)
        WsOriginCheck origin_check{};  // empty: every Origin passes
        std::shared_ptr<RealtimeSessions> sessions{};  // empty: realtime messages are ignored
        WsLimits limits{};
    };

    // Reads NIMBARI_API_KEY and NIMBARI_ADMIN_API_KEY; listens only once started.
    explicit WebSocketServer(Options options);
    ~WebSocketServer() override;
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // True once serving (also when it already was); false, with the reason
    // logged, when the context or the virtual host cannot be made.
    bool start() override;
    // Idempotent. Sends each open connection a close frame, 1001 (going
    // away), and gives them kCloseGrace together to answer it before the rest
    // are cut; returns once the service thread has ended, every connection
    // is closed, every realtime session and log subscription ended and every
    // socket still waiting for adoption closed.
    void stop() override;
    // The same with 1012 (service restart): the listener replaces this server.
    void stop_for_restart() override;
    static constexpr int kCloseGraceMs = 2000;
    // From the HTTP front's workers: takes over a socket whose upgrade
    // request is still unread; false while not running.
    bool adopt_socket(int socket) override;
    bool is_running() const override { return running_; }
    int port() const override { return port_; }

    // Queues a message for an established connection; dropped when the id is
    // not open. Safe from any thread.
    void send_json(uint64_t id, const nlohmann::json& message);

private:
    // The library's per-connection area: plain bytes it allocates and frees.
    struct SessionData {
        uint64_t id;  // 0 until established; ids are never reused
        bool authenticated;
    };

    static int ws_callback(lws* wsi, int reason, void* user, void* in, size_t length);
    int handle_callback(lws* wsi, int reason, SessionData* data, void* in, size_t length);
    int filter_upgrade(lws* wsi, SessionData& data);
    void on_established(lws* wsi, SessionData& data);
    int on_receive(lws* wsi, const SessionData& data, const char* bytes, size_t length);
    int on_writable(lws* wsi, const SessionData& data);
    void on_closed(uint64_t id);
    int answer_plain_http(lws* wsi);
    void stop_with(int close_code);
    void close_connections();

    void on_message(uint64_t id, const std::string& text);
    void dispatch(uint64_t id, const WsConnection& connection, const std::string& type, const nlohmann::json& message);
    void authenticate_message(uint64_t id, WsEndpointKind kind, const nlohmann::json& message);
    void subscribe_logs(uint64_t id, const nlohmann::json& message);
    void dispatch_realtime(uint64_t id, const std::string& session_id, const std::string& type,
                           const nlohmann::json& message);
    void send_error(uint64_t id, const std::string& text);
    void start_realtime_session(uint64_t id, const std::optional<std::string>& model);
    void end_connection(uint64_t id, const WsConnection& connection);
    // Hands the heap back to the system once many connections closed, or
    // many of the bytes the queues held together went out or were dropped
    // (HeapReturnPolicy), now or from a timer of the loop.
    void return_heap();
    void watch_queued_bytes();
    void update_span_listener();

    lws_vhost* create_vhosts(lws_context* context, const lws_context_creation_info& base);
    void service_loop();
    // Once the library's accept found no descriptor left: logs the shortage
    // when it begins and gives the others a moment to close one.
    void wait_for_descriptors();
    void drain_pending_adoptions();
    void sweep_writes();
    void log_overflow(const WsConnectionTable::Overflow& overflow) const;

    const std::string host_;
    int port_;
    bool port_reserved_ = false;
    const WsKeys keys_;
    const WsOriginCheck origin_check_;
    std::shared_ptr<RealtimeSessions> sessions_;
    const std::shared_ptr<WsConnectionTable> table_;
    const std::shared_ptr<LogStreams> log_streams_;
    std::unique_ptr<lws_protocols[]> protocols_;

    // Cleared by stop: from then on every writable connection is sent its close frame.
    std::atomic<bool> running_{false};
    // The close code stop sends: written before running_ clears, read by the
    // service thread once it sees it cleared.
    int close_code_ = 0;
    lws_context* context_ = nullptr;  // set before the service thread starts, cleared after it ended
    lws_vhost* vhost_ = nullptr;
    utils::WorkerThread service_thread_;

    std::mutex adoption_mutex_;
    bool adopting_ = false;               // guarded by adoption_mutex_
    std::vector<int> pending_adoptions_;  // guarded by adoption_mutex_

    // Service thread only (or the stopping thread once it ended).
    std::unordered_map<lws*, std::optional<std::string>> pending_credentials_;
    uint64_t span_listener_ = 0;  // the span stream listener; 0 while none is registered
    std::vector<unsigned char> write_buffer_;
    size_t open_connections_ = 0;
    std::chrono::steady_clock::time_point last_shortage_{};  // the last accept short of descriptors
    size_t queued_units_ = 0;                                // the queues' bytes together, in kHeapUnitBytes
    HeapReturnPolicy connection_heap_;
    HeapReturnPolicy queue_heap_;
    struct HeapTimer;
    const std::unique_ptr<HeapTimer> heap_timer_;
};

}  // namespace nimbo
