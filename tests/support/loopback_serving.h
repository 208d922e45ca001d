#pragma once
// Serves an httplib server on a free 127.0.0.1 port from its own thread, for
// as long as the object lives.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/utils/http/http_client.h"

namespace nimbo::testing {

class LoopbackServing {
public:
    explicit LoopbackServing(httplib::Server& server) : server_(server) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("could not bind a test server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bounded, so a listener that never comes up fails the test instead of hanging it.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServing() {
        // The client's kept connections would hold the server's stop for its keep-alive time.
        utils::HttpClient::close_idle_connections(port_);
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackServing(const LoopbackServing&) = delete;
    LoopbackServing& operator=(const LoopbackServing&) = delete;

    int port() const { return port_; }

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace nimbo::testing
