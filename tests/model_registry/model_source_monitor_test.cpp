#include "server/model_registry/model_source_monitor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/model_registry/registry_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

RuntimeConfig make_config(const std::string& source, bool offline = false) {
    return RuntimeConfig(nlohmann::json{{"default_model_source", source}, {"offline", offline}});
}

// Hubs whose answers the test decides; counts the probe rounds.
struct FakeHubs {
    std::atomic<bool> huggingface{false};
    std::atomic<bool> modelscope{false};
    std::atomic<int> rounds{0};
    std::atomic<int> delay_ms{0};

    ModelSourceMonitor::ReachabilityProbe probe() {
        return [this](const std::string& registry, int, const utils::HttpRequestCancel& cancel) {
            if (registry == kHuggingFaceRegistry) ++rounds;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms.load());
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
    hubs.huggingface = true;
    EXPECT_EQ(monitor.resolve_pull_source(config), "huggingface");
    EXPECT_EQ(hubs.rounds, 2);
}

TEST(ModelSourceMonitor, ConcurrentPullsShareOneProbe) {
    FakeHubs hubs;
    hubs.modelscope = true;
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
    monitor.stop();
    EXPECT_THROW(pull.get(), std::runtime_error);
    EXPECT_THROW(monitor.resolve_pull_source(config), std::runtime_error);
}

// How often the hub was asked for the Hugging Face model listing.
int huggingface_listings(const testing::ModelHub& hub) {
    int count = 0;
    for (const nlohmann::json& request : hub.requests()) count += request.at("route") == "hf.search" ? 1 : 0;
    return count;
}

TEST(ModelSourceMonitor, RealProbeSelectsTheHubThatAnswers) {
    testing::ModelHub hub;
    hub.use_in_this_process();
    hub.add_fault({{"route", "hf.search"}, {"status", 503}});
    nimbo::testing::LogCapture logs;
    ModelSourceMonitor monitor({});
    auto config = make_config("auto");
    EXPECT_EQ(monitor.resolve_pull_source(config), "modelscope");
    EXPECT_EQ(monitor.selected_source(), "modelscope");
    EXPECT_TRUE(logs.contains("Auto model source selected modelscope"));
    EXPECT_EQ(huggingface_listings(hub), 1);
}

TEST(ModelSourceMonitor, ConfigChangeReleasesAPullWaitingOnAProbe) {
    testing::ModelHub hub;
    hub.use_in_this_process();
    // A hanging hub: its answer comes long after the probe gave up.
    hub.add_fault({{"route", "hf.search"}, {"delay_ms", 15000}});
    ModelSourceMonitor monitor({});
    RuntimeConfig config(nlohmann::json{{"default_model_source", "auto"}, {"offline", false}});
    auto pull = std::async(std::launch::async, [&] { return monitor.resolve_pull_source(config); });
    while (huggingface_listings(hub) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    config.apply_set_request({{"default_model_source", "modelscope"}}, [&](const nlohmann::json&) {
        std::lock_guard<std::mutex> lock(monitor.mutex());
        monitor.set_enabled(config.default_model_source() == "auto" && !config.offline());
    });
    EXPECT_EQ(pull.get(), "modelscope");
    EXPECT_EQ(monitor.selected_source(), "huggingface");
}

class RegistryProbeTest : public ::testing::Test {
protected:
    void SetUp() override { hub.use_in_this_process(); }

    // The probe's answer while the hub answers the registry's listing with this fault.
    bool probed(const std::string& registry, const nlohmann::json& fault) {
        hub.clear_faults();
        if (!fault.is_null()) hub.add_fault(fault);
        return probe_registry_reachable(registry, 10, {});
    }

    testing::ModelHub hub;
};

TEST_F(RegistryProbeTest, TrueOnlyForAUsefulAnswer) {
    const std::string big = "[" + std::string(70000, ' ') + "]";
    const struct {
        const char* registry;
        nlohmann::json fault;
        bool reachable;
    } cases[] = {
        {kHuggingFaceRegistry, nullptr, true},
        {kHuggingFaceRegistry, {{"route", "hf.search"}, {"status", 200}, {"body", nlohmann::json::array()}}, true},
        {kHuggingFaceRegistry, {{"route", "hf.search"}, {"status", 200}, {"body", nlohmann::json::object()}}, false},
        {kHuggingFaceRegistry, {{"route", "hf.search"}, {"status", 503}}, false},
        {kHuggingFaceRegistry, {{"route", "hf.search"}, {"status", 200}, {"body", big}}, false},
        {kModelScopeRegistry, nullptr, true},
        {kModelScopeRegistry, {{"route", "ms.search"}, {"status", 200}, {"body", {{"Success", false}}}}, false},
        {kModelScopeRegistry, {{"route", "ms.search"}, {"status", 200}, {"body", {{"Success", true}}}}, false},
        {kModelScopeRegistry, {{"route", "ms.search"}, {"status", 200}, {"body", "not json"}}, false},
        {kModelScopeRegistry, {{"route", "ms.search"}, {"status", 429}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(probed(c.registry, c.fault), c.reachable) << c.registry << c.fault.dump();
    const auto targets = hub.requests();
    EXPECT_EQ(targets.front().at("raw_target"), "/api/models?limit=1");
    EXPECT_EQ(targets.back().at("raw_target"), "/openapi/v1/models?page_number=1&page_size=1&sort=downloads");
}

TEST_F(RegistryProbeTest, SendsTheTokenAndStopsWhenCancelled) {
    testing::ScopedEnv token("HF_TOKEN", "probe-token");
    EXPECT_TRUE(probe_registry_reachable(kHuggingFaceRegistry, 10, {}));
    EXPECT_EQ(hub.requests().back().at("headers").value("Authorization", ""), "Bearer probe-token");
    std::atomic<bool> cancelled{true};
    utils::HttpRequestCancel cancel;
    cancel.cancelled = &cancelled;
    EXPECT_FALSE(probe_registry_reachable(kHuggingFaceRegistry, 10, cancel));
}

TEST(RegistryProbe, APlainHttpMirrorIsNotReachable) {
    testing::ModelHub hub({.plain_http = true});
    hub.use_in_this_process();
    EXPECT_FALSE(probe_registry_reachable(kHuggingFaceRegistry, 10, {}));
    EXPECT_FALSE(probe_registry_reachable(kModelScopeRegistry, 10, {}));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace nimbo
