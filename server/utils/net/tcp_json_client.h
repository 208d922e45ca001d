#pragma once
// Newline-delimited JSON over one plain TCP connection to "tcp://IPv4:port".
// Received values reach the callback on the client's receive thread.

#include <atomic>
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

    TcpJsonClient() = default;
    ~TcpJsonClient();
    TcpJsonClient(const TcpJsonClient&) = delete;
    TcpJsonClient& operator=(const TcpJsonClient&) = delete;

    // Closes any previous connection first. False for a bad endpoint or a
    // failed connect.
    bool connect(const std::string& endpoint, MessageCallback on_message);
    // Sends the compact text and a line feed while connected; else nothing.
    void send_json(const nlohmann::json& value);
    // Ends the connection and waits for the receive thread. Not from the callback.
    void close();
    bool connected() const { return connected_.load(); }

private:
    void receive_loop();

    WorkerThread receiver_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    UniqueFd socket_;  // written under send_mutex_ while no receive thread runs
    MessageCallback on_message_;
    std::mutex send_mutex_;
};

}  // namespace nimbo::utils
