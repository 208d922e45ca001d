/*
 * Runs a whole Server on a loopback port and checks that its parts are wired together. Each test
 * builds one through make_server with a temporary directory and a free port. Construction alone is
 * enough to inspect the context, list routes, dispatch requests in process and run jobs. HTTP
 * checks also need run() on a second thread, a wait until the port answers, then a stop request
 * and a join before the Server is destroyed.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/core/route_registry.h"
#include "server/core/route_table.h"
#include "server/front/http_listener.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

// A Server over the directory's defaults, listening on 127.0.0.1:port once run.
std::unique_ptr<Server> make_server(const nimbo::testing::ScopedTempDir& dir, int port) {
    // The directory's configuration is loaded first and then overridden, so the three values below
    // win over whatever the defaults hold.
    nlohmann::json settings = ConfigFile::load(dir.str());
    settings["port"] = port;
    settings["host"] = "127.0.0.1";
    settings["broadcast"] = false;
    return std::make_unique<Server>(std::make_shared<RuntimeConfig>(settings), (dir / "cache").string(), dir.str());
}

TEST(Server, ServesMountedFrontAndStopsOnce) {
    nimbo::testing::ScopedTempDir dir;
    // The key is put in the environment before make_server, so it is in place whenever the Server
    // reads it.
    nimbo::testing::ScopedEnv api("NIMBARI_API_KEY", std::string("k"));
    const int port = nimbo::testing::free_loopback_port();
    auto server = make_server(dir, port);
    EXPECT_EQ(server->context().listener, server->listener());
    EXPECT_NE(server->context().middleware, nullptr);
    EXPECT_NE(server->context().route_registry, nullptr);
    EXPECT_NE(server->context().config_effects, nullptr);
    ASSERT_NE(server->context().metrics_platform, nullptr);
    EXPECT_GT(server->context().metrics_platform->memory_total_gb(), 0);
    EXPECT_EQ(server->cpu_usage_percent(), 0);  // the first reading primes the server's state
    const double busy = server->cpu_usage_percent();
    EXPECT_TRUE(busy >= 0 && busy <= 100) << busy;

    // run() keeps its thread until the listener stops. The lambda holds the unique_ptr by
    // reference, so the thread has to be joined before server.reset().
    std::thread run([&] { server->run(); });
    httplib::Client client("127.0.0.1", port);
    // The thread may not be listening yet, and a failed request converts to false, so this retries
    // every 10 ms, for about 3 seconds of sleeping at most.
    for (int i = 0; i < 300 && !client.Get("/"); ++i) std::this_thread::sleep_for(10ms);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Middleware, routes and web UI are all mounted: the key guards the API path.
    EXPECT_EQ(client.Get("/api/v1")->status, 401);
    EXPECT_EQ(client.Get("/api/v1", {{"Authorization", "Bearer k"}})->status, 200);

    // The stop is requested twice on purpose: the repeat must neither block nor turn a normal end
    // into a listener failure.
    server->request_listener_stop(true);
    server->request_listener_stop(true);
    // After the join run() has returned, so the listener state checked next can no longer change
    // under the test.
    run.join();
    EXPECT_FALSE(server->listener_failed());
    EXPECT_FALSE(server->listener()->is_running());
    server->stop();
    // The update check ends in its own time, so its flag is polled for about 1 second before it is
    // asserted.
    for (int i = 0; i < 100 && !server->update_check_done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server->update_check_done());
    server.reset();
}

// The route list publishes the routes in the order they are added, which the
// route table keeps: a route out of its place, or without its entry, fails.
TEST(Server, PublishesItsRoutesInTheOrderOfTheRouteTable) {
    nimbo::testing::ScopedTempDir dir;
    auto server = make_server(dir, nimbo::testing::free_loopback_port());
    std::vector<std::string> published;
    // The server is never run here: the registry already holds the routes once the Server is
    // built.
    for (const auto& route : server->context().route_registry->describe_all()) published.push_back(route["id"]);
    // Whole vectors are compared, so a missing, extra, repeated or swapped id fails.
    EXPECT_EQ(published, RouteTable::installed().ids());
    server.reset();
}

// A request built in process reaches the routes without the middleware and
// its key; through the listener, /mcp is behind the key like the API paths.
TEST(Server, DispatchesInternalRequestsAndGuardsMcpWithTheKey) {
    nimbo::testing::ScopedTempDir dir;
    nimbo::testing::ScopedEnv api("NIMBARI_API_KEY", std::string("k"));
    const int port = nimbo::testing::free_loopback_port();
    auto server = make_server(dir, port);

    httplib::Request health;
    health.method = "GET";
    health.path = "/api/v1/health";
    httplib::Response answered;
    // This happens before run() is started, so the answer cannot have come through the listener.
    server->context().dispatch_internal(health, answered, nimbo::CallRecord::none());
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answered.body)["status"], "ok");
    httplib::Request nowhere = health;
    nowhere.path = "/api/v1/nowhere";
    httplib::Response missed;
    // The response starts with a body so that the check below proves a miss clears it, instead of
    // merely finding it empty.
    missed.body = "left over";
    server->dispatch_internal(nowhere, missed, nimbo::CallRecord::none());
    EXPECT_EQ(missed.status, 404);
    EXPECT_EQ(missed.body, "");

    std::thread run([&] { server->run(); });
    httplib::Client client("127.0.0.1", port);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    for (int i = 0; i < 300 && !client.Get("/"); ++i) std::this_thread::sleep_for(10ms);
    // The ping without the key comes first and must be refused; the same body with the key then
    // gets an answer, so only the header makes the difference.
    EXPECT_EQ(client.Post("/mcp", ping, "application/json")->status, 401);
    const auto pinged = client.Post("/mcp", {{"Authorization", "Bearer k"}}, ping, "application/json");
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->status, 200);
    // The body is compared as text, so the key order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(pinged->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    server->request_listener_stop(true);
    run.join();
    server.reset();
}

// The Server's job manager runs the operations on the Server's own services.
TEST(Server, ItsJobsRunOnTheServersServices) {
    nimbo::testing::ScopedTempDir dir;
    auto server = make_server(dir, nimbo::testing::free_loopback_port());
    // The manager belongs to the Server, so this reference is valid only until server.reset().
    jobs::JobManager& manager = *server->context().job_manager;
    std::vector<jobs::JobStep> steps;
    // The first two steps succeed and the last names a model that does not exist, so the job is
    // expected to end as Failed with two outputs to inspect.
    for (const char* step : {R"({"id": "stats", "op": "system_stats"})", R"({"id": "list", "op": "models"})",
                             R"({"id": "load", "op": "load", "params": {"model": "no-such-model"}})"})
        steps.push_back(jobs::job_step_from_json(jobs::ojson::parse(step)));
    const std::string id = manager.create("server", std::move(steps), nullptr);
    std::optional<jobs::JobRecord> job;
    // The comma expression fetches a fresh record on every pass and then tests it. The loop ends
    // once the job has failed, or after 1000 waits of 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !(job = manager.get(id), job && job->status == jobs::JobStatus::Failed); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(job && job->status == jobs::JobStatus::Failed) << (job ? jobs::job_to_json(*job).dump() : id);
    // Outputs of steps that finished before the failure stay in the record, at the index the step
    // had when the job was created.
    EXPECT_TRUE(job->steps[0].output["cpu_percent"].is_number()) << job->steps[0].output.dump();
    EXPECT_TRUE(job->steps[0].output["gpus"].is_array());
    EXPECT_EQ(job->steps[1].output["object"], "list");
    EXPECT_EQ(job->error, "unknown model 'no-such-model'") << "the Server's model manager was asked";
    server.reset();
}

}  // namespace
}  // namespace nimbo
