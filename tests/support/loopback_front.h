#pragma once
// Serves a routed server through the real front server on a free port of a
// loopback address (127.0.0.1 unless told) from its own thread, for as long
// as the object lives.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "server/front/upgradable_http_server.h"

namespace nimbo::testing {

class LoopbackFront {
public:
    explicit LoopbackFront(RoutedHttpServer& routed, UpgradableFrontServer::UpgradeHandler upgrade = {},
                           const std::string& host = "127.0.0.1")
        : routed_(routed), front_(std::make_unique<UpgradableFrontServer>(&routed, std::move(upgrade))) {
        port_ = front_->bind_listening(host, 0);
        if (port_ <= 0) throw std::runtime_error("could not bind a test front server");
        routed_.set_server_socket(front_->listening_socket());
        thread_ = std::thread([this] { front_->accept_connections(); });
        // Bounded, so a listener that never comes up fails the test instead of hanging it.
        for (int i = 0; i < 5000 && !front_->accepting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackFront() {
        routed_.set_server_socket(INVALID_SOCKET);
        front_->stop_listening();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackFront(const LoopbackFront&) = delete;
    LoopbackFront& operator=(const LoopbackFront&) = delete;

    int port() const { return port_; }
    UpgradableFrontServer& front() { return *front_; }

private:
    RoutedHttpServer& routed_;
    std::unique_ptr<UpgradableFrontServer> front_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace nimbo::testing
