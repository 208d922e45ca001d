/*
 * Applies setting changes to a running configuration and checks which service calls, log lines and
 * HTTP client values follow. The fixture stands in for every service with a lambda that appends a
 * line to one shared list, so a single comparison covers the calls, their arguments and their
 * order. A test first prepares the loaded models, overrides or an install failure, then builds
 * ConfigEffects and sends a change through apply_live_set_request or straight to apply().
 */
#include <gtest/gtest.h>

#include <any>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/core/config_effects.h"
#include "server/utils/http/http_client.h"
#include "tests/config/host_support_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using config_test::ScopedHostSupport;
using nimbo::testing::LogCapture;
using nimbo::testing::ScopedEnv;
using nlohmann::json;

// Records what the effects ask of the services, in order.
class ConfigEffectsTest : public ::testing::Test {
protected:
    ConfigEffectsTest() : config(ConfigFile::load_defaults()) {
        // The lambda reads config when it is called, so the recorded text shows the values in
        // force at that moment.
        targets.rebind_listener = [this] {
            calls.push_back("rebind port=" + std::to_string(config.port()) + " host=" + config.host());
        };
        targets.refresh_model_source_monitor = [this] { calls.push_back("refresh_monitor"); };
        targets.reload_catalogs = [this] { calls.push_back("reload_catalogs"); };
        targets.invalidate_model_cache = [this](bool clear) {
            calls.push_back(std::string("invalidate_models ") + (clear ? "clear" : "keep"));
        };
        targets.set_extra_models_dir = [this](const std::string& d) { calls.push_back("extra_dir " + d); };
        targets.loaded_models_info = [this] { return loaded; };
        // The options are a string made from the model's name. The reload lambda casts them back
        // and prints them, which shows that each model gets its own options again; any other type
        // would throw std::bad_any_cast.
        targets.loaded_recipe_options = [this](const std::string& name) {
            calls.push_back("options " + name);
            return std::any(name + "-options");
        };
        targets.unload_model = [this](const std::string& name) { calls.push_back("unload " + name); };
        targets.install_backend = [this](const std::string& recipe, const std::string& backend) {
            calls.push_back("install " + recipe + ":" + backend);
            if (fail_install) throw std::runtime_error("offline mode");
        };
        targets.reload_model = [this](const std::string& name, const std::any& options) {
            calls.push_back("reload " + name + " with " + std::any_cast<std::string>(options));
        };
        targets.apply_loaded_model_limit = [this] {
            calls.push_back("limit " + std::to_string(config.max_loaded_models()));
        };
        targets.flush_telemetry = [this] { calls.push_back("flush telemetry"); };
    }

    // Members are built in this order, so both variables are cleared and the host support is in
    // place before the constructor loads the defaults into config.
    ScopedEnv no_origins{"NIMBARI_ALLOWED_ORIGINS", std::nullopt};
    ScopedEnv no_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedHostSupport host{{{"llamacpp", {"vulkan", "cpu"}}}};
    RuntimeConfig config;
    ConfigEffectTargets targets;
    std::vector<std::string> calls;
    json loaded = json::array();
    bool fail_install = false;
};

TEST_F(ConfigEffectsTest, ListenerKeysRebindOncePerKeyHostFirst) {
    ConfigEffects effects(config, targets);
    // One rebind for each changed key, and both show the new port and host, so both values are
    // stored before the first effect runs.
    apply_live_set_request(config, &effects, "", {{"port", 8081}, {"host", "0.0.0.0"}});
    EXPECT_EQ(calls, (std::vector<std::string>{"rebind port=8081 host=0.0.0.0", "rebind port=8081 host=0.0.0.0"}));
    calls.clear();
    // The values equal the stored ones, so nothing counts as changed and no effect runs.
    apply_live_set_request(config, &effects, "", {{"port", 8081}, {"host", "0.0.0.0"}});
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConfigEffectsTest, TimeoutAndRateLimitReachTheHttpClient) {
    ConfigEffects effects(config, targets);
    LogCapture logs;
    // The suffix K multiplies by 1024, so 1K gives 1024 bytes per second. The empty string sent
    // later sets 0, which is logged as disabled.
    apply_live_set_request(config, &effects, "", {{"global_timeout", 42}, {"download_rate_limit", "1K"}});
    EXPECT_EQ(utils::HttpClient::default_timeout.load(), 42);
    EXPECT_EQ(utils::HttpClient::download_rate_limit.load(), 1024);
    EXPECT_TRUE(logs.contains("Global timeout changed to: 42s"));
    EXPECT_TRUE(logs.contains("Download rate limit enabled at 1024 B/s"));

    apply_live_set_request(config, &effects, "", {{"download_rate_limit", ""}});
    EXPECT_EQ(utils::HttpClient::download_rate_limit.load(), 0);
    EXPECT_TRUE(logs.contains("Download rate limit disabled"));
}

TEST_F(ConfigEffectsTest, LoggingKeyReinstallsTheSinksWithEffectiveValues) {
    // The request changes only the level, yet the log line has to show this override of 3 for
    // max_files.
    config.set_log_max_files_override(3);
    ConfigEffects effects(config, targets);
    LogCapture logs;
    apply_live_set_request(config, &effects, "", {{"log_level", "debug"}});
    EXPECT_TRUE(logs.contains("Logging configuration updated (level=debug, file=auto, max_size=10MB, max_files=3)"));
}

TEST_F(ConfigEffectsTest, ModelSourceAndDirectories) {
    ConfigEffects effects(config, targets);
    apply_live_set_request(
        config, &effects, "",
        {{"default_model_source", "modelscope"}, {"offline", true}, {"extra_models_dir", "/nonexistent/m"}});
    // Three keys lead to four calls. The monitor refresh appears twice, so repeated requests for
    // it within one change are not merged.
    EXPECT_EQ(calls, (std::vector<std::string>{"invalidate_models clear", "refresh_monitor", "extra_dir /nonexistent/m",
                                               "refresh_monitor"}));
}

TEST_F(ConfigEffectsTest, LoadedModelLimitAndTelemetrySwitch) {
    ConfigEffects effects(config, targets);
    LogCapture logs;
    apply_live_set_request(config, &effects, "", {{"max_loaded_models", 2}, {"telemetry", {{"enabled", true}}}});
    // Switching telemetry on adds no call and switching it off adds the flush. A limit of -1 is
    // passed on as it is and logged as unlimited.
    apply_live_set_request(config, &effects, "", {{"max_loaded_models", -1}, {"telemetry", {{"enabled", false}}}});
    EXPECT_EQ(calls, (std::vector<std::string>{"limit 2", "limit -1", "flush telemetry"}))
        << "spans queued while export was on leave when it goes off";
    EXPECT_TRUE(logs.contains("Max loaded models changed to: 2"));
    EXPECT_TRUE(logs.contains("Max loaded models changed to: unlimited"));
    EXPECT_TRUE(logs.contains("Telemetry disabled"));
}

TEST_F(ConfigEffectsTest, SectionWithoutBinKeyOnlyInvalidatesSystemInformation) {
    ConfigEffects effects(config, targets);
    // The flat key belongs to the llamacpp section but names no binary, so loaded models are left
    // alone and only the cached system information is dropped, once.
    apply_live_set_request(config, &effects, "", {{"llamacpp_args", "-t 2"}});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(host.invalidations(), 1);
}

TEST_F(ConfigEffectsTest, BinChangeSwapsOnlyModelsOnThatBackend) {
    // The entry without a backend is swapped along with the vulkan one, vulkan being the first
    // backend the fixture's host lists for llamacpp. The cpu model and the other recipe stay
    // loaded.
    loaded = json::array({
        {{"model_name", "on-vulkan"}, {"recipe", "llamacpp"}, {"recipe_options", {{"llamacpp_backend", "vulkan"}}}},
        {{"model_name", "on-cpu"}, {"recipe", "llamacpp"}, {"recipe_options", {{"llamacpp_backend", "cpu"}}}},
        {{"model_name", "unnamed-backend"}, {"recipe", "llamacpp"}, {"recipe_options", json::object()}},
        {{"model_name", "whisper"}, {"recipe", "whispercpp"}},
    });
    fail_install = true;
    ConfigEffects effects(config, targets);
    LogCapture logs;
    apply_live_set_request(config, &effects, "", {{"llamacpp_vulkan_bin", "latest"}});
    // The options of all affected models are collected before the first unload, so they are at
    // hand for the reload. The failing install doesn't end the sequence: both models are still
    // loaded again, and the model cache is invalidated last.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "options on-vulkan", "options unnamed-backend", "unload on-vulkan", "unload unnamed-backend",
                         "install llamacpp:vulkan", "reload on-vulkan with on-vulkan-options",
                         "reload unnamed-backend with unnamed-backend-options", "invalidate_models keep"}));
    EXPECT_TRUE(
        logs.contains("*_bin config changed: llamacpp.vulkan_bin = 'latest' \u2014 hot-swapping llamacpp:vulkan"));
    EXPECT_TRUE(logs.contains("install_backend(llamacpp:vulkan) failed after *_bin change: offline mode"));
    EXPECT_TRUE(logs.contains("Reloaded on-vulkan on new llamacpp:vulkan binary"));
}

TEST_F(ConfigEffectsTest, ServerBinaryOfTalvoraiIsNotSwapped) {
    // A model of this family is loaded, so the empty call list can't be put down to having nothing
    // to swap.
    loaded = json::array({{{"model_name", "npu-model"}, {"recipe", "talvorai-llm"}}});
    ConfigEffects effects(config, targets);
    LogCapture logs;
    effects.apply("talvorai", {{"server_bin", "latest"}});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logs.contains("talvorai.server_bin is not consumed by the install flow; no hot-swap performed."));
}

TEST_F(ConfigEffectsTest, MissingServicesAreSkipped) {
    // Every target is an empty std::function here, and calling one would throw
    // std::bad_function_call, so each has to be tested before use.
    ConfigEffects effects(config, {});
    EXPECT_NO_THROW(apply_live_set_request(config, &effects, "",
                                           {{"port", 8082},
                                            {"model_catalogs", json::array()},
                                            {"models_dir", ""},
                                            {"llamacpp", {{"cpu_bin", "latest"}}}}));
}

}  // namespace
}  // namespace nimbo
