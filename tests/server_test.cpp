#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/front/http_listener.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

TEST(Server, ServesMountedFrontAndStopsOnce) {
    nimbo::testing::ScopedTempDir dir;
    nimbo::testing::ScopedEnv api("NIMBARI_API_KEY", std::string("k"));
    nlohmann::json settings = ConfigFile::load(dir.str());
    const int port = nimbo::testing::free_loopback_port();
    settings["port"] = port;
    settings["host"] = "127.0.0.1";
    settings["broadcast"] = false;
    auto config = std::make_shared<RuntimeConfig>(settings);
    auto server = std::make_unique<Server>(config, (dir / "cache").string(), dir.str());
    EXPECT_EQ(server->context().listener, server->listener());
    EXPECT_NE(server->context().middleware, nullptr);
    EXPECT_NE(server->context().route_registry, nullptr);
    EXPECT_NE(server->context().config_effects, nullptr);
    ASSERT_NE(server->context().metrics_platform, nullptr);
    EXPECT_GT(server->context().metrics_platform->memory_total_gb(), 0);
    EXPECT_EQ(server->cpu_usage_percent(), 0);  // the first reading primes the server's state
    const double busy = server->cpu_usage_percent();
    EXPECT_TRUE(busy >= 0 && busy <= 100) << busy;

    std::thread run([&] { server->run(); });
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 300 && !client.Get("/"); ++i) std::this_thread::sleep_for(10ms);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Middleware, routes and web UI are all mounted: the key guards the API path.
    EXPECT_EQ(client.Get("/api/v1")->status, 401);
    EXPECT_EQ(client.Get("/api/v1", {{"Authorization", "Bearer k"}})->status, 200);

    server->request_listener_stop(true);
    server->request_listener_stop(true);
    run.join();
    EXPECT_FALSE(server->listener_failed());
    EXPECT_FALSE(server->listener()->is_running());
    server->stop();
    for (int i = 0; i < 100 && !server->update_check_done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server->update_check_done());
    server.reset();
}

}  // namespace
}  // namespace nimbo
