/*
 * Tests how a pull under the "auto" setting gets its model source: the monitor probes both hubs,
 * keeps the one it selects and lets waiting pulls share the outcome. Most tests pass in the probe
 * of FakeHubs, which answers from atomic flags and counts rounds, so they can tell a kept
 * selection from a new probe. LoopbackHubs instead runs two HTTP servers and leads the real probe
 * to them through environment variables. Both helpers are declared before the monitor, so they
 * outlive it and any probe it still runs. The last test calls the probe function directly.
 */
#include "server/model_source_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config/runtime_config.h"
#include "server/registry_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

RuntimeConfig make_config(const std::string& source, bool offline = false) {
    return RuntimeConfig(nlohmann::json{{"default_model_source", source}, {"offline", offline}});
}

// Hubs whose answers the test decides; counts the probe rounds.
struct FakeHubs {
    // The knobs are atomic because the test thread sets and reads them while a probe may be
    // running on another thread.
    std::atomic<bool> huggingface{false};
    std::atomic<bool> modelscope{false};
    std::atomic<int> rounds{0};
    std::atomic<int> delay_ms{0};

    // The returned callable captures this, so the struct must outlive the monitor that holds it.
    ModelSourceMonitor::ReachabilityProbe probe() {
        return [this](const std::string& registry, int, const utils::HttpRequestCancel& cancel) {
            // A round asks both hubs, so counting the Hugging Face calls alone counts rounds
            // rather than requests.
            if (registry == kHuggingFaceRegistry) ++rounds;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms.load());
            while (std::chrono::steady_clock::now() < until) {
                // Cancellation is checked about every 5 ms, so a test with a delay of 5000 ms need
                // not sit it out once the monitor stops.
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
    // Hugging Face is already reported before a probe has run. The pull then selects the same
    // name, and the change callback still runs once.
    EXPECT_EQ(monitor.selected_source(), "huggingface");
    auto config = make_config("auto");
    EXPECT_EQ(monitor.resolve_pull_source(config), "huggingface");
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
    // Two pulls but one round, which shows that the second was answered from the kept selection.
    EXPECT_EQ(hubs.rounds, 1);
}

TEST(ModelSourceMonitor, NeitherAnswersAndTheNextPullProbesAgain) {
    FakeHubs hubs;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    // The outer macro checks only the type. The inner handler compares the text and rethrows so
    // that the macro still sees the exception.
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
    // A failed round selects nothing, so once a hub is up the next pull starts a second round
    // instead of repeating the old error.
    hubs.huggingface = true;
    EXPECT_EQ(monitor.resolve_pull_source(config), "huggingface");
    EXPECT_EQ(hubs.rounds, 2);
}

TEST(ModelSourceMonitor, ConcurrentPullsShareOneProbe) {
    FakeHubs hubs;
    hubs.modelscope = true;
    // The 200 ms keep the first probe open long enough for the three pulls to overlap. A pull that
    // starts later finds the selection already kept, so the count of one does not depend on thread
    // timing.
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
    // Offline with "auto" falls back to Hugging Face without asking a hub, although neither fake
    // hub is up.
    auto offline = make_config("auto", true);
    EXPECT_EQ(monitor.resolve_pull_source(offline), "huggingface");
    EXPECT_EQ(hubs.rounds, 0);
}

TEST(ModelSourceMonitor, StopEndsWaitingPulls) {
    FakeHubs hubs;
    // The delay is far longer than the test needs, so the pull is still waiting when stop() is
    // called. The loop below waits for the first round to begin; without it stop() could come
    // before the pull.
    hubs.delay_ms = 5000;
    ModelSourceMonitor monitor({}, hubs.probe());
    auto config = make_config("auto");
    auto pull = std::async(std::launch::async, [&] { return monitor.resolve_pull_source(config); });
    while (hubs.rounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    monitor.stop();
    EXPECT_THROW(pull.get(), std::runtime_error);
    // Stopping is final: a pull that arrives afterwards is refused as well.
    EXPECT_THROW(monitor.resolve_pull_source(config), std::runtime_error);
}

// Two hubs on loopback that the monitor reaches through its real probe.
class LoopbackHubs {
public:
    LoopbackHubs() {
        huggingface_.Get("/api/models", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the wait, so a test can see that the request has arrived while the
            // answer is still held back.
            ++huggingface_requests;
            std::unique_lock<std::mutex> lock(mutex_);
            // A hanging hub: held until released or the client goes away.
            cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_ || !hang_huggingface; });
            // This hub answers 503 whether it was held or not, so the real probe cannot select it.
            res.status = 503;
        });
        modelscope_.Get("/openapi/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            if (modelscope_up) {
                res.set_content("{\"Success\":true,\"Data\":{\"Models\":[]}}", "application/json");
            } else {
                res.status = 503;
            }
        });
        // The servers start before the variables are set because the endpoint addresses need the
        // ports they were given.
        hf_serving_ = std::make_unique<nimbo::testing::LoopbackServing>(huggingface_);
        ms_serving_ = std::make_unique<nimbo::testing::LoopbackServing>(modelscope_);
        hf_env_.emplace("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(hf_serving_->port()));
        ms_env_.emplace("MODELSCOPE_ENDPOINT", "http://127.0.0.1:" + std::to_string(ms_serving_->port()));
    }
    // Held handlers are released before the servings are torn down; otherwise a handler could keep
    // its server busy for up to 15 seconds. The flag changes under the mutex so that a waiting
    // handler cannot miss the wake-up.
    ~LoopbackHubs() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        ms_serving_.reset();
        hf_serving_.reset();
    }

    std::atomic<bool> hang_huggingface{false};
    std::atomic<bool> modelscope_up{false};
    std::atomic<int> huggingface_requests{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    httplib::Server huggingface_;
    httplib::Server modelscope_;
    std::unique_ptr<nimbo::testing::LoopbackServing> hf_serving_;
    std::unique_ptr<nimbo::testing::LoopbackServing> ms_serving_;
    // Optional because the values are known only once the constructor has the ports.
    std::optional<nimbo::testing::ScopedEnv> hf_env_;
    std::optional<nimbo::testing::ScopedEnv> ms_env_;
};

TEST(ModelSourceMonitor, RealProbeSelectsTheHubThatAnswers) {
    LoopbackHubs hubs;
    hubs.modelscope_up = true;
    nimbo::testing::LogCapture logs;
    // No probe is passed, so the monitor uses its real one against the loopback endpoints.
    ModelSourceMonitor monitor({});
    auto config = make_config("auto");
    EXPECT_EQ(monitor.resolve_pull_source(config), "modelscope");
    EXPECT_EQ(monitor.selected_source(), "modelscope");
    EXPECT_TRUE(logs.contains("Auto model source selected modelscope"));
    EXPECT_EQ(hubs.huggingface_requests, 1);
}

TEST(ModelSourceMonitor, ConfigChangeReleasesAPullWaitingOnAProbe) {
    LoopbackHubs hubs;
    // The held answer keeps the probe open, so the pull can return only because the configuration
    // changed.
    hubs.hang_huggingface = true;
    ModelSourceMonitor monitor({});
    RuntimeConfig config(nlohmann::json{{"default_model_source", "auto"}, {"offline", false}});
    auto pull = std::async(std::launch::async, [&] { return monitor.resolve_pull_source(config); });
    while (hubs.huggingface_requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    config.apply_set_request({{"default_model_source", "modelscope"}}, [&](const nlohmann::json&) {
        // The callback takes the monitor's own mutex around set_enabled, so the switch cannot
        // interleave with a waiting pull's check of the state. The pull then returns the newly
        // configured source.
        std::lock_guard<std::mutex> lock(monitor.mutex());
        monitor.set_enabled(config.default_model_source() == "auto" && !config.offline());
    });
    EXPECT_EQ(pull.get(), "modelscope");
    // The abandoned probe selected nothing, so the monitor still reports its starting value
    // although the pull used ModelScope.
    EXPECT_EQ(monitor.selected_source(), "huggingface");
}

TEST(RegistryProbe, ReachesTheConfiguredEndpoints) {
    httplib::Server hub;
    hub.Get("/api/models", [](const httplib::Request& req, httplib::Response& res) {
        // Only a request with limit=1 gets a model list, so the first expectation also checks the
        // query that the probe sends.
        res.set_content(req.get_param_value("limit") == "1" ? "[{\"id\":\"m\"}]" : "{}", "application/json");
    });
    // Status 200 with an unreadable body must not count as reachable.
    hub.Get("/openapi/v1/models",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "application/json"); });
    const int port = hub.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { hub.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    {
        // The trailing slash is deliberate: the probe has to join it with the path without
        // doubling it, or the route would not match.
        nimbo::testing::ScopedEnv hf("HF_ENDPOINT", base + "/");
        nimbo::testing::ScopedEnv ms("MODELSCOPE_ENDPOINT", base);
        EXPECT_TRUE(probe_registry_reachable(kHuggingFaceRegistry, 5, {}));
        EXPECT_FALSE(probe_registry_reachable(kModelScopeRegistry, 5, {}));
        // The flag is set before the call, so the probe must give up although the same hub was
        // reachable just above.
        std::atomic<bool> cancelled{true};
        utils::HttpRequestCancel cancel;
        cancel.cancelled = &cancelled;
        EXPECT_FALSE(probe_registry_reachable(kHuggingFaceRegistry, 5, cancel));
    }
    // stop() makes listen_after_bind return; joining first would wait forever.
    hub.stop();
    thread.join();
}

}  // namespace
}  // namespace nimbo
