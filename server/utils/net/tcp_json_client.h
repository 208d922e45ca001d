#pragma once
// Newline-delimited JSON over one plain TCP connection to "tcp://IPv4:port".
// Received values reach the callback on the client's receive thread; sent
// values leave on a send thread of its own, so a peer that stops reading
// never holds the caller (the WebSocket service thread). The queues of every
// client in the process share one bound besides their own: past it the
// clients with the most bytes unsent lose their connections.
//
// Lock order: the process's client list, then one client's send_mutex_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::utils {

class TcpJsonClient {
public:
    using MessageCallback = std::function<void(const nlohmann::json&)>;
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};

    TcpJsonClient();
    ~TcpJsonClient();
    TcpJsonClient(const TcpJsonClient&) = delete;
    TcpJsonClient& operator=(const TcpJsonClient&) = delete;

    // Closes any previous connection first. False for a bad endpoint or a
    // failed connect, and for a peer that accepts nothing within `timeout`
    // (a listener that stopped taking connections, its queue full).
    bool connect(const std::string& endpoint, MessageCallback on_message,
                 std::chrono::milliseconds timeout = kConnectTimeout);
    // Queues the compact text and a line feed while connected; else nothing.
    // Throws the library's error for text that is not UTF-8. A line that
    // would pass kMaxQueuedBytes waiting unsent (unless none waits) ends the
    // connection: the peer has stopped reading. A line that takes every
    // client's queues together past kMaxTotalQueuedBytes ends the connections
    // with the most bytes unsent until they fit, this one's too if it is one.
    void send_json(const nlohmann::json& value);
    // Ends the connection and waits for the receive thread. Not from the callback.
    void close();
    bool connected() const { return connected_.load(); }
    // Bytes the lines not yet sent hold, the one being sent included.
    size_t queued_bytes() const { return outbox_bytes_.load(); }
    // What every client's queue holds together.
    static size_t total_queued_bytes();

    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxTotalQueuedBytes = 32 * 1024 * 1024;

private:
    void receive_loop();
    void send_loop();
    // Ends the connection for both threads; under send_mutex_.
    void lose_connection_locked();
    // Empties the queue and takes its bytes from the total; under send_mutex_.
    void drop_outbox_locked();
    // Ends the connections with the most bytes unsent while the queues
    // together pass kMaxTotalQueuedBytes. Without any send_mutex_ held.
    static void shed_largest_queues();

    WorkerThread receiver_;
    WorkerThread sender_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    UniqueFd socket_;  // written under send_mutex_ while neither thread runs
    MessageCallback on_message_;
    std::mutex send_mutex_;
    std::condition_variable send_ready_;   // a line queued, or stopping
    std::deque<std::string> outbox_;       // guarded by send_mutex_
    std::atomic<size_t> outbox_bytes_{0};  // written under send_mutex_; read anywhere
};

}  // namespace nimbo::utils
