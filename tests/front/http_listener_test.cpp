#include "server/core/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config_file.h"
#include "server/runtime_config.h"
#include "support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port; -1 for the port when closed.
struct HeldPort {
    int sock = -1;
    int port = 0;
    HeldPort() {
        sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(sock, 4);
        socklen_t len = sizeof(addr);
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    void release() {
        if (sock >= 0) ::close(sock);
        sock = -1;
    }
    ~HeldPort() { release(); }
};

int free_port() {
    HeldPort held;
    return held.port;
}

bool answers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    auto res = client.Get("/ping");
    return res && res->status == 200 && res->body == "pong";
}

bool wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ListenerTest : public ::testing::Test {
protected:
    void make(int port) {
        nlohmann::json settings = ConfigFile::load(dir_.str());
        settings["port"] = port;
        settings["host"] = "127.0.0.1";
        config_ = std::make_unique<RuntimeConfig>(settings);
        listener_ = std::make_unique<HttpListener>(
            config_.get(), nullptr,
            [](httplib::Server& server) {
                server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("pong", "text/plain");
                });
            },
            [this] {
                ++shutdowns_;
                listener_->stop();
            },
            false, false);
    }

    void run() {
        thread_ = std::thread([this] { listener_->start(); });
    }

    void TearDown() override {
        if (listener_) listener_->stop_requested = true;
        if (thread_.joinable()) thread_.join();
        listener_.reset();
    }

    // A live set of one key, with the listener's effect applied as the
    // configuration applies it.
    void set(const nlohmann::json& request) {
        config_->apply_set_request(request, [this](const nlohmann::json&) { listener_->rebind(); });
    }

    nimbo::testing::ScopedTempDir dir_;
    std::unique_ptr<RuntimeConfig> config_;
    std::unique_ptr<HttpListener> listener_;
    std::thread thread_;
    std::atomic<int> shutdowns_{0};
};

TEST_F(ListenerTest, ServesAndStopsOnRequest) {
    const int port = free_port();
    make(port);
    run();
    ASSERT_TRUE(wait_for([&] { return answers(port); }));
    EXPECT_TRUE(listener_->is_running());
    listener_->stop_requested = true;
    thread_.join();
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_FALSE(listener_->fatal_error());
    EXPECT_FALSE(answers(port));
    EXPECT_FALSE(listener_->stop());
}

TEST_F(ListenerTest, BusyPortIsFatalWithoutShutdown) {
    HeldPort held;
    make(held.port);
    ::testing::internal::CaptureStderr();
    listener_->start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listener_->fatal_error());
    EXPECT_EQ(shutdowns_, 0);
    EXPECT_NE(err.find("[Server] ERROR: Port " + std::to_string(held.port) + " on 127.0.0.1 is already in use."),
              std::string::npos);
}

TEST_F(ListenerTest, LivePortChangeRebinds) {
    const int first = free_port();
    make(first);
    run();
    ASSERT_TRUE(wait_for([&] { return answers(first); }));
    const int second = free_port();
    set({{"port", second}});
    EXPECT_TRUE(wait_for([&] { return answers(second); }));
    EXPECT_FALSE(answers(first));
    EXPECT_EQ(listener_->port(), second);
    EXPECT_EQ(shutdowns_, 0);
}

TEST_F(ListenerTest, UnbindablePortKeepsTheOldAddressAndSetting) {
    const int first = free_port();
    make(first);
    run();
    ASSERT_TRUE(wait_for([&] { return answers(first); }));
    HeldPort taken;
    EXPECT_THROW(set({{"port", taken.port}}), std::exception);
    EXPECT_EQ(config_->port(), first);
    EXPECT_EQ(listener_->port(), first);
    EXPECT_TRUE(answers(first));
    EXPECT_FALSE(listener_->fatal_error());

    // A host that does not resolve is refused the same way.
    EXPECT_THROW(set({{"host", "no-such-host.invalid"}}), std::exception);
    EXPECT_EQ(config_->host(), "127.0.0.1");
    EXPECT_TRUE(answers(first));
}

}  // namespace
}  // namespace nimbo
