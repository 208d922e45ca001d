/*
 * Runs a front server on a loopback port ahead of a routed HTTP server and checks which
 * connections go to the WebSocket hand-off and which reach the routes. The fixture starts the
 * front server on its own thread before each test and stops it afterwards; the tests send raw
 * request text over sockets. The reply shows who answered: routes echo the path or body, while the
 * hand-off sends a 101 and records the request it read. That record is shared between threads and
 * guarded by a mutex.
 */
#include "server/core/upgradable_http_server.h"
#include "server/websocket_handoff.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

namespace nimbo {
namespace {

using testing::connect_loopback;
using testing::read_all;
using testing::read_until;
using testing::send_all;

// A front server and its routed server on a free loopback port, with a
// hand-off that records the upgrade request it took over.
class FrontServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        routed_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("http:" + req.path, "text/plain");
        });
        routed_.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("posted:" + req.body, "text/plain");
        });
        front_ = std::make_unique<UpgradableFrontServer>(&routed_, [this](socket_t sock) {
            // Returning false leaves the connection to HTTP, so it has to happen before the socket
            // gets an owner that would close it and before any byte is read.
            if (!accept_upgrades_) return false;
            std::string head(4096, '\0');
            const utils::UniqueFd owned(sock);
            const ssize_t n = ::recv(sock, head.data(), head.size(), 0);
            // recv gives 0 at the end of the stream and -1 on failure. Both leave an empty head;
            // casting -1 to size_t would ask for an enormous string.
            head.resize(n > 0 ? static_cast<size_t>(n) : 0);
            {
                // The head is recorded before the 101 is sent, so a test that has read the reply
                // finds the count already raised.
                std::lock_guard<std::mutex> lock(mutex_);
                upgrades_.push_back(head);
            }
            send_all(sock, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
            ::shutdown(sock, SHUT_RDWR);
            return true;
        });
        // Binding comes before the thread starts, so the port and the listening socket exist for
        // the lines below.
        port_ = front_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        routed_.set_server_socket(front_->listening_socket());
        // The loop that follows waits for the server to run. Without it, a short test could reach
        // TearDown and ask a server to stop that has not started yet.
        thread_ = std::thread([this] { front_->listen_after_bind(); });
        while (!front_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        // Clearing the routed server's socket ends its idle keep-alive connections. The front
        // server is stopped next, and only then can the join return.
        routed_.set_server_socket(INVALID_SOCKET);
        front_->stop_listening();
        thread_.join();
    }

    // Reads until the connection ends, so a request answered over HTTP should carry Connection:
    // close; otherwise the call waits for the keep-alive time-out.
    std::string exchange(const std::string& request) {
        const auto sock = connect_loopback(port_);
        EXPECT_TRUE(sock);
        EXPECT_TRUE(send_all(sock.get(), request));
        return read_all(sock.get());
    }

    size_t upgrade_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return upgrades_.size();
    }

    // front_ holds a pointer to routed_ and is declared after it, so it is destroyed first.
    RoutedHttpServer routed_;
    std::unique_ptr<UpgradableFrontServer> front_;
    std::thread thread_;
    int port_ = 0;
    // Written by a test and read by the hand-off on a server thread, hence atomic.
    std::atomic<bool> accept_upgrades_{true};
    std::mutex mutex_;
    std::vector<std::string> upgrades_;
};

TEST_F(FrontServerTest, HandsOffOnlyWebSocketUpgradesOfWebSocketPaths) {
    struct Case {
        const char* request;
        bool handed_off;
    };
    // Header name and value count in any letter case, and the Connection header is not needed for
    // a hand-off. The path must match in full, apart from the query: /realtimex and /v2/realtime
    // go to HTTP even with an upgrade header.
    const Case cases[] = {
        {"GET /v1/realtime?model=m HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", true},
        {"GET /logs/stream HTTP/1.1\r\nHost: x\r\nupgrade: websocket\r\n\r\n", true},
        {"GET /api/v1/traces/stream HTTP/1.1\r\nHost: x\r\nUPGRADE: WEBSOCKET\r\n\r\n", true},
        {"GET /realtime HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET /realtime HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: close\r\n\r\n", false},
        {"GET /v2/realtime HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n", false},
        {"GET /realtimex HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        // The record grows over the cases, so each one is measured against the count just before
        // it.
        const size_t before = upgrade_count();
        const std::string reply = exchange(c.request);
        if (c.handed_off) {
            EXPECT_EQ(upgrade_count(), before + 1) << c.request;
            EXPECT_NE(reply.find("101 Switching Protocols"), std::string::npos) << c.request;
        } else {
            EXPECT_EQ(upgrade_count(), before) << c.request;
            EXPECT_NE(reply.find("200 OK"), std::string::npos) << c.request;
        }
    }
    // The WebSocket server reads the request from its first byte.
    std::lock_guard<std::mutex> lock(mutex_);
    // rfind from position 0 can match only at the start. Bytes that the front server had consumed
    // while deciding would be missing here.
    EXPECT_EQ(upgrades_.front().rfind("GET /v1/realtime?model=m HTTP/1.1\r\n", 0), 0u);
}

TEST_F(FrontServerTest, RefusedHandOffIsServedAsHttp) {
    accept_upgrades_ = false;
    const std::string reply =
        exchange("GET /logs/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n");
    // The route echoes the path, which shows that the refused connection still held its request.
    EXPECT_NE(reply.find("http:/logs/stream"), std::string::npos);
}

TEST_F(FrontServerTest, PostArrivesWholeAtTheRoutedServer) {
    const std::string reply = exchange(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_NE(reply.find("posted:hello"), std::string::npos);
}

TEST_F(FrontServerTest, SlowClientIsServedFromItsFirstByte) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET");
    // The pause leaves the front server with only "GET" to judge by. It does not wait for the
    // rest, so an upgrade request that comes this late goes to HTTP, with those three bytes still
    // in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    send_all(sock, " /realtime HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(sock);
    EXPECT_NE(reply.find("http:/realtime"), std::string::npos);
    EXPECT_EQ(upgrade_count(), 0u);
}

TEST_F(FrontServerTest, OversizedHeadIsServedAsHttp) {
    // The padding pushes the Upgrade line more than 5000 bytes into the request, too far for it to
    // count as an upgrade, yet the route still gets the request.
    const std::string request = "GET /realtime HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(5000, 'a') +
                                "\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n";
    const std::string reply = exchange(request);
    EXPECT_NE(reply.find("http:/realtime"), std::string::npos);
    EXPECT_EQ(upgrade_count(), 0u);
}

TEST_F(FrontServerTest, KeepsConnectionsAliveAcrossRequests) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection stays open after this reply, so reading stops at the expected text. The
    // second request asks for the close that read_all needs.
    EXPECT_NE(read_until(sock, "http:/one").find("http:/one"), std::string::npos);
    send_all(sock, "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(sock);
    EXPECT_NE(reply.find("http:/two"), std::string::npos);
}

TEST_F(FrontServerTest, StoppingEndsIdleKeepAliveConnections) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first reply has to be read out to its end, or the recv below would return its remaining
    // bytes.
    ASSERT_NE(read_until(sock, "http:/one").find("http:/one"), std::string::npos);
    char buffer[16];
    routed_.set_server_socket(INVALID_SOCKET);
    // The idle connection is closed by the server well before its keep-alive time-out.
    EXPECT_EQ(::recv(sock, buffer, sizeof(buffer), 0), 0);
}

TEST(WebSocketPath, PrefixesAndExactNames) {
    // A path is an exact name after at most one known prefix, such as /v1 or /api/v0. A prefix
    // alone, a doubled prefix, an unknown version and a trailing slash are all refused.
    EXPECT_TRUE(is_websocket_path("/realtime"));
    EXPECT_TRUE(is_websocket_path("/api/v0/spans/stream"));
    EXPECT_TRUE(is_websocket_path("/v1/logs/stream"));
    EXPECT_FALSE(is_websocket_path("/v1"));
    EXPECT_FALSE(is_websocket_path("/v1/v1/realtime"));
    EXPECT_FALSE(is_websocket_path("/api/v2/realtime"));
    EXPECT_FALSE(is_websocket_path("/realtime/"));
}

}  // namespace
}  // namespace nimbo
