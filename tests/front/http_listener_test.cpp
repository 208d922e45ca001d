#include "server/front/http_listener.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/front/upgradable_http_server.h"
#include "server/utils/net/socket_bind.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

using testing::LoopbackListener;

int free_port() { return testing::free_loopback_port(); }

bool answers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    auto res = client.Get("/ping");
    return res && res->status == 200 && res->body == "pong";
}

bool wait_for(const std::function<bool()>& condition) { return testing::eventually(condition, 5s); }

class ListenerTest : public ::testing::Test {
protected:
    void make(int port, std::unique_ptr<DiscoveryBeacon> beacon = nullptr, const std::string& host = "127.0.0.1") {
        nlohmann::json settings = ConfigFile::load(dir_.str());
        settings["port"] = port;
        settings["host"] = host;
        if (websocket_port_) settings["websocket_port"] = *websocket_port_;
        config_ = std::make_unique<RuntimeConfig>(settings);
        listener_ = std::make_unique<HttpListener>(HttpListener::Options{
            .config = config_.get(),
            .mount_routes =
                [](RoutedHttpServer& server) {
                    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("pong", "text/plain");
                    });
                    server.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
                        res.set_content(req.remote_addr + " " + req.local_addr + ":" + std::to_string(req.local_port),
                                        "text/plain");
                    });
                    // A stream that goes on, in one call as a proxied stream does, while its writes succeed.
                    server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
                        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                            while (sink.write("x", 1)) std::this_thread::sleep_for(10ms);
                            return false;
                        });
                    });
                    // A long answer of announced length, given by its provider a piece per call as a file is.
                    server.Get("/pieces", [](const httplib::Request&, httplib::Response& res) {
                        res.set_content_provider(size_t{1} << 20, "text/plain",
                                                 [](size_t, size_t, httplib::DataSink& sink) {
                                                     std::this_thread::sleep_for(10ms);
                                                     return sink.write("x", 1);
                                                 });
                    });
                },
            .on_shutdown =
                [this] {
                    ++shutdowns_;
                    listener_->stop();
                },
            .beacon = std::move(beacon),
            .websocket_factory = websocket_factory_,
        });
    }

    void run() {
        thread_ = std::thread([this] { listener_->start(); });
    }

    void TearDown() override {
        if (listener_) listener_->request_stop(true);
        if (thread_.joinable()) thread_.join();
        listener_.reset();
    }

    // A live set of one key, with the listener's effect applied as the
    // configuration applies it.
    void set(const nlohmann::json& request) {
        config_->apply_set_request(request, [this](const nlohmann::json&) { listener_->rebind(); });
    }

    nimbo::testing::ScopedTempDir dir_;
    // What make() gives the listener besides, when set.
    std::optional<int> websocket_port_;
    WebSocketServerFactory websocket_factory_;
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
    listener_->request_stop(true);
    thread_.join();
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_FALSE(listener_->fatal_error());
    EXPECT_FALSE(answers(port));
    EXPECT_FALSE(listener_->stop());
}

// A stop that nothing else ends the requests of (no server's stop behind it)
// still ends: the listener gives a request that never ends its grace, then
// closes its connection, and start returns and the listener goes. So for an
// answer written in one call of its provider, as a proxied stream is, and for
// one its provider gives piece by piece.
TEST_F(ListenerTest, AStopEndsARequestThatNeverEndsAfterTheGrace) {
    for (const char* path : {"/endless", "/pieces"}) {
        SCOPED_TRACE(path);
        const int port = free_port();
        make(port);
        run();
        ASSERT_TRUE(wait_for([&] { return answers(port); }));
        testing::UniqueFd client = testing::connect_loopback(port);
        ASSERT_TRUE(client);
        ASSERT_TRUE(testing::send_all(client.get(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_FALSE(testing::read_all(client.get(), 1).empty()) << "the answer has begun";

        const auto began = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [this] {
            listener_->request_stop(true);
            thread_.join();
            listener_.reset();
        });
        const bool in_time = stopped.wait_for(HttpListener::kShutdownGrace + 5s) == std::future_status::ready;
        // Without the bound the stop waits for this client: let it go, so the test ends either way.
        client.reset();
        stopped.get();
        EXPECT_TRUE(in_time) << "the stop waited past the grace for the endless request";
        EXPECT_GE(std::chrono::steady_clock::now() - began, HttpListener::kShutdownGrace - 1s)
            << "a request being answered is given its grace";
    }
}

TEST_F(ListenerTest, KeptAliveRequestsDoNotWaitForDelayedAcks) {
    const int port = free_port();
    make(port);
    run();
    ASSERT_TRUE(wait_for([&] { return answers(port); }));
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/ping"));
    // Held back by Nagle, each reply's body would wait about 40 ms for the ACK.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        const auto res = client.Get("/ping");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "pong");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ListenerTest, BusyPortIsFatalWithoutShutdown) {
    LoopbackListener held;
    make(held.port);
    ::testing::internal::CaptureStderr();
    listener_->start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listener_->fatal_error());
    EXPECT_EQ(shutdowns_, 0);
    EXPECT_NE(err.find("[Server] ERROR: Port " + std::to_string(held.port) + " on 127.0.0.1 is already in use."),
              std::string::npos);
}

// A beacon that sees one private network and records the port it announces.
class OneNetworkBeacon : public DiscoveryBeacon {
public:
    explicit OneNetworkBeacon(std::atomic<int>& announced) : announced_(announced) {}
    std::vector<Target> broadcast_targets(const std::vector<std::string>&) override {
        return {{"192.168.7.5", "192.168.7.255"}};
    }
    void start(int, int server_port, int, const std::vector<std::string>&) override { announced_ = server_port; }
    void stop() override {}

private:
    std::atomic<int>& announced_;
};

TEST_F(ListenerTest, BroadcastInterfacesGoToTheLogNotStandardOutput) {
    testing::LogCapture logs;
    std::atomic<int> announced{0};
    const int port = free_port();
    make(port, std::make_unique<OneNetworkBeacon>(announced));
    config_->set_broadcast_override(true);
    ::testing::internal::CaptureStdout();
    run();
    const bool started = wait_for([&] { return announced == port; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_TRUE(logs.contains("Broadcasting on 1 RFC1918 interface(s): 192.168.7.5 (bcast 192.168.7.255)"));
    EXPECT_EQ(out.find("Broadcasting"), std::string::npos) << out;
}

// The IPv6 server accepts on its own: fresh connections, each sending its
// request with its connect, are answered with their addresses.
TEST_F(ListenerTest, ServesNewConnectionsOverIPv6) {
    const int port = free_port();
    if (utils::bind_socket(AF_INET6, "::1", port, {.reuse_address = true}).error != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    make(port, nullptr, "::1");
    run();
    const auto ask = [port] {
        const auto address = utils::numeric_address(AF_INET6, "::1", port);
        const testing::UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!address || !sock || ::connect(sock.get(), address->get(), address->length) != 0) return std::string();
        testing::send_all(sock.get(), "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return testing::read_all(sock.get());
    };
    ASSERT_TRUE(wait_for([&] { return !ask().empty(); }));
    for (int i = 0; i < 20; ++i) {
        const std::string reply = ask();
        EXPECT_TRUE(reply.ends_with("::1 ::1:" + std::to_string(port))) << reply;
    }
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
    LoopbackListener taken;
    EXPECT_THROW(set({{"port", taken.port}}), std::exception);
    EXPECT_EQ(config_->port(), first);
    EXPECT_EQ(listener_->port(), first);
    EXPECT_TRUE(answers(first));
    EXPECT_FALSE(listener_->fatal_error());

    // A host that does not resolve is refused the same way. A label longer
    // than 63 bytes fails inside the resolver, so no query leaves the machine.
    const std::string unresolvable = std::string(70, 'a') + ".invalid";
    EXPECT_THROW(set({{"host", unresolvable}}), std::exception);
    EXPECT_EQ(config_->host(), "127.0.0.1");
    EXPECT_TRUE(answers(first));
}

}  // namespace
}  // namespace nimbo

namespace nimbo {
namespace {

// Takes over upgrade sockets and answers them itself, as the WebSocket
// server does; counts the servers alive so the test sees none leak.
class AnsweringWebSocketServer : public IWebSocketServer {
public:
    explicit AnsweringWebSocketServer(int port, std::atomic<int>& alive) : port_(port), alive_(alive) { ++alive_; }
    ~AnsweringWebSocketServer() override { --alive_; }
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
    bool adopt_socket(int sock) override {
        if (!running_) return false;
        char buffer[4096];
        const utils::UniqueFd owned(sock);
        (void)::recv(sock, buffer, sizeof(buffer), 0);
        testing::send_all(sock, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        ::shutdown(sock, SHUT_RDWR);
        return true;
    }
    bool is_running() const override { return running_; }
    int port() const override { return port_; }

private:
    int port_;
    std::atomic<int>& alive_;
    std::atomic<bool> running_{false};
};

std::string upgrade_reply(int port) {
    const auto sock = testing::connect_loopback(port);
    if (!sock) return "";
    testing::send_all(sock.get(),
                      "GET /v1/logs/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n");
    const std::string reply = testing::read_all(sock.get());
    return reply.substr(0, reply.find("\r\n"));
}

TEST(ListenerWebSocket, HandOffSurvivesWebSocketRestarts) {
    nimbo::testing::ScopedTempDir dir;
    const int port = free_port();
    nlohmann::json settings = ConfigFile::load(dir.str());
    settings["port"] = port;
    settings["host"] = "127.0.0.1";
    RuntimeConfig config(settings);
    std::atomic<int> alive{0};
    HttpListener* raw = nullptr;
    auto listener = std::make_unique<HttpListener>(HttpListener::Options{
        .config = &config,
        .mount_routes = [](RoutedHttpServer&) {},
        .on_shutdown = [&raw] { raw->stop(); },
        .websocket_factory = [&alive](
                                 Router*, const std::string&,
                                 int ws_port) { return std::make_shared<AnsweringWebSocketServer>(ws_port, alive); },
    });
    raw = listener.get();
    std::thread run([raw] { raw->start(); });
    ASSERT_TRUE(wait_for([&] { return upgrade_reply(port) == "HTTP/1.1 101 Switching Protocols"; }));

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread clients([&] {
        while (!done) {
            const std::string status = upgrade_reply(port);
            // Between a stop and a start the HTTP side answers instead.
            if (status == "HTTP/1.1 101 Switching Protocols" || status.rfind("HTTP/1.1 503", 0) == 0) ++answered;
        }
    });
    int last_port = 0;
    for (int i = 0; i < 20; ++i) {
        const int before = answered;
        // A port nothing holds: the listener refuses one it cannot bind.
        last_port = free_port();
        config.apply_set_request({{"websocket_port", last_port}}, [&](const nlohmann::json&) { raw->rebind(); });
        // Let a hand-off reach the restarted server before the next restart, however loaded the machine.
        EXPECT_TRUE(wait_for([&] { return answered > before; }));
    }
    done = true;
    clients.join();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(raw->websocket_port(), last_port);
    // The last hand-off holds its server until adopt_socket returns, which
    // may be after its client read the answer; a leaked server stays.
    EXPECT_TRUE(wait_for([&] { return alive == 1; })) << alive;

    raw->request_stop(true);
    run.join();
    listener.reset();
    EXPECT_EQ(alive, 0);
}

// Runs a listener whose WebSocket servers are stand-ins that bind nothing,
// each given the port `choose` returns for the setting it was built with.
class ListenerWebSocketPort : public ListenerTest {
protected:
    void run(int ws_setting, std::function<int(int)> choose) {
        websocket_port_ = ws_setting;
        websocket_factory_ = [this, choose](Router*, const std::string&, int ws_port) {
            return std::make_shared<AnsweringWebSocketServer>(choose(ws_port), alive_);
        };
        make(port_);
        ListenerTest::run();
        ASSERT_TRUE(wait_for([&] { return answers(port_); }));
    }

    const int port_ = free_port();
    std::atomic<int> alive_{0};
};

// The WebSocket server starts before the HTTP server binds: on the HTTP port
// it would take that port and stop the start. A configured one stays off; one
// chosen automatically is chosen again.
TEST_F(ListenerWebSocketPort, AtTheStartTheHttpServerKeepsItsPort) {
    run(port_, [](int ws_port) { return ws_port; });
    EXPECT_EQ(listener_->websocket_port(), 0);
    EXPECT_FALSE(listener_->fatal_error());
    TearDown();

    const int other = free_port();
    int built = 0;
    run(0, [&](int) { return built++ == 0 ? port_ : other; });
    EXPECT_EQ(listener_->websocket_port(), other);
    EXPECT_EQ(alive_, 1);
}

// A live set of a WebSocket port the server cannot take is refused and not
// kept, as an HTTP port is; a free one is taken.
TEST_F(ListenerWebSocketPort, APortTheServerCannotTakeIsRefusedAndNotKept) {
    const int first = free_port();
    run(first, [](int ws_port) { return ws_port; });
    LoopbackListener taken;
    for (const int refused : {port_, taken.port}) {
        EXPECT_THROW(set({{"websocket_port", refused}}), std::exception) << refused;
        EXPECT_EQ(config_->websocket_port(), first);
        EXPECT_EQ(listener_->websocket_port(), first);
    }
    // Nor may the HTTP port move onto the WebSocket server's.
    EXPECT_THROW(set({{"port", first}}), std::exception);
    EXPECT_EQ(config_->port(), port_);
    EXPECT_TRUE(answers(port_));

    const int free = free_port();
    set({{"websocket_port", free}});
    EXPECT_EQ(listener_->websocket_port(), free);
}

}  // namespace
}  // namespace nimbo
