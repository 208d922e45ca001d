/*
 * Picks a download source from two registries and checks both the answer and how many probe rounds
 * it took. A fake probe is handed to the monitor, so a test sets which hub answers and how slowly,
 * then asks for the source under a configuration. The probe keeps a pointer to its FakeHubs, which
 * is why each test declares the hubs before the monitor. The last test leaves the monitor out and
 * runs the real probe against a local HTTP server reached through endpoint variables.
 */
#include "server/model_source_monitor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/registry_probe.h"
#include "server/runtime_config.h"
#include "support/scoped_temp_dir.h"

namespace nimbo {
namespace {

RuntimeConfig make_config(const std::string& source, bool offline = false) {
    return RuntimeConfig(nlohmann::json{{"default_model_source", source}, {"offline", offline}});
}

// Hubs whose answers the test decides; counts the probe rounds.
struct FakeHubs {
    // Atomic because a pull on another thread may run the probe while the test thread reads the
    // counter.
    std::atomic<bool> huggingface{false};
    std::atomic<bool> modelscope{false};
    std::atomic<int> rounds{0};
    std::atomic<int> delay_ms{0};

    ModelSourceMonitor::ReachabilityProbe probe() {
        // Captures this, so the FakeHubs must outlive the returned probe and must not be moved.
        return [this](const std::string& registry, int, const utils::HttpRequestCancel& cancel) {
            // A round asks about two registries, so counting the Hugging Face call alone adds one
            // per round, not two.
            if (registry == kHuggingFaceRegistry) ++rounds;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms.load());
            // Waits in 5 ms slices so that a cancel is noticed early in a long delay. With no
            // delay the loop is skipped and cancel is not looked at.
            while (std::chrono::steady_clock::now() < until) {
                if (cancel.should_abort()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return registry == kHuggingFaceRegistry ? huggingface.load() : modelscope.load();
        };
    }
};

TEST(ModelSourceMonitor, HuggingFaceWinsWhenBothAnswer) {
    FakeHubs hubs;
    hubs.huggingface = true;
    hubs.modelscope = true;
    std::atomic<int> changed{0};
    ModelSourceMonitor monitor([&] { ++changed; }, hubs.probe());
    EXPECT_EQ(monitor.selected_source(), "huggingface");
    auto config = make_config("auto");
    EXPECT_EQ(monitor.resolve_pull_source(config), "huggingface");
    // One notification in total, although the source was queried and then resolved by a pull.
    EXPECT_EQ(changed, 1);
}

TEST(ModelSourceMonitor, OnlyModelScopeAnswers) {
    FakeHubs hubs;
    hubs.modelscope = true;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    EXPECT_EQ(monitor.resolve_pull_source(config), "modelscope");
    EXPECT_EQ(monitor.selected_source(), "modelscope");
    // The selection is kept: no further probe.
    EXPECT_EQ(monitor.resolve_pull_source(config), "modelscope");
    EXPECT_EQ(hubs.rounds, 1);
}

TEST(ModelSourceMonitor, NeitherAnswersAndTheNextPullProbesAgain) {
    FakeHubs hubs;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    // The inner handler checks the message and rethrows, so the outer macro still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                monitor.resolve_pull_source(config);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Neither Hugging Face nor ModelScope responded. Try the pull again.");
                throw;
            }
        },
        std::runtime_error);
    // A failed round is not remembered: the second pull probes again, sees the changed flag and
    // brings the count to two.
    hubs.huggingface = true;
    EXPECT_EQ(monitor.resolve_pull_source(config), "huggingface");
    EXPECT_EQ(hubs.rounds, 2);
}

TEST(ModelSourceMonitor, ConcurrentPullsShareOneProbe) {
    FakeHubs hubs;
    hubs.modelscope = true;
    // Keeps the first round open for 200 ms so that the three pulls overlap. Without it they could
    // run one after another and reuse the kept selection, which would also count one round.
    hubs.delay_ms = 200;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    std::vector<std::future<std::string>> pulls;
    for (int i = 0; i < 3; ++i) {
        pulls.push_back(std::async(std::launch::async, [&] { return monitor.resolve_pull_source(config); }));
    }
    for (auto& pull : pulls) EXPECT_EQ(pull.get(), "modelscope");
    EXPECT_EQ(hubs.rounds, 1);
}

TEST(ModelSourceMonitor, ConfiguredSourceOrOfflineNeedsNoProbe) {
    FakeHubs hubs;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto modelscope = make_config("modelscope");
    EXPECT_EQ(monitor.resolve_pull_source(modelscope), "modelscope");
    auto offline = make_config("auto", true);
    // Neither fake hub answers here, so the name cannot come from a successful probe.
    EXPECT_EQ(monitor.resolve_pull_source(offline), "huggingface");
    EXPECT_EQ(hubs.rounds, 0);
}

TEST(ModelSourceMonitor, StopEndsWaitingPulls) {
    FakeHubs hubs;
    hubs.delay_ms = 5000;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    auto pull = std::async(std::launch::async, [&] { return monitor.resolve_pull_source(config); });
    while (hubs.rounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called once a round has begun, so that a pull is really waiting when the monitor stops.
    monitor.stop();
    EXPECT_THROW(pull.get(), std::runtime_error);
    // Stopping lasts: a pull that begins afterwards throws as well.
    EXPECT_THROW(monitor.resolve_pull_source(config), std::runtime_error);
}

TEST(RegistryProbe, ReachesTheConfiguredEndpoints) {
    httplib::Server hub;
    hub.Get("/api/models", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("limit") == "1" ? "[{\"id\":\"m\"}]" : "{}", "application/json");
    });
    hub.Get("/openapi/v1/models", [](const httplib::Request&, httplib::Response& res) {
        // The status is a plain success, so the expected false must come from the body that is not
        // JSON.
        res.set_content("not json", "application/json");
    });
    // Binding before the thread starts gives the port the endpoints need.
    const int port = hub.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { hub.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    {
        // The trailing slash checks that joining the path does not produce a double slash, which
        // the server has no route for.
        nimbo::testing::ScopedEnv hf("HF_ENDPOINT", base + "/");
        nimbo::testing::ScopedEnv ms("MODELSCOPE_ENDPOINT", base);
        EXPECT_TRUE(probe_registry_reachable(kHuggingFaceRegistry, 5, {}));
        EXPECT_FALSE(probe_registry_reachable(kModelScopeRegistry, 5, {}));
        std::atomic<bool> cancelled{true};
        utils::HttpRequestCancel cancel;
        cancel.cancelled = &cancelled;
        EXPECT_FALSE(probe_registry_reachable(kHuggingFaceRegistry, 5, cancel));
    }
    // Makes listen_after_bind return; without it the join would wait forever.
    hub.stop();
    thread.join();
}

}  // namespace
}  // namespace nimbo
