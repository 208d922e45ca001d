#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::LogCapture;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

class RuntimeConfigTest : public ::testing::Test {
protected:
    json load_with_file(const std::string& text) {
        write_file(dir.path() / "config.json", text);
        return ConfigFile::load(dir.str());
    }

    ScopedTempDir dir;
    ScopedEnv no_origins{"NIMBARI_ALLOWED_ORIGINS", std::nullopt};
    ScopedEnv no_source{"NIMBARI_BACKEND_SOURCE", std::nullopt};
    ScopedEnv no_method{"NIMBARI_TESSAR_INSTALL_METHOD", std::nullopt};
    ScopedEnv no_ci{"NIMBARI_CI_MODE", std::nullopt};
    ScopedEnv no_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
};

TEST_F(RuntimeConfigTest, DefaultsAnswerEveryGetter) {
    RuntimeConfig config(ConfigFile::load(dir.str()));
    EXPECT_EQ(config.port(), 13305);
    EXPECT_EQ(config.host(), "localhost");
    EXPECT_EQ(config.websocket_port(), 0);
    EXPECT_TRUE(config.broadcast());
    EXPECT_EQ(config.log_level(), "info");
    EXPECT_EQ(config.log_settings(), "auto");
    EXPECT_EQ(config.log_max_file_size_mb(), 10);
    EXPECT_EQ(config.log_max_files(), 5);
    EXPECT_EQ(config.global_timeout(), 300);
    EXPECT_FALSE(config.offline());
    EXPECT_FALSE(config.no_fetch_executables());
    EXPECT_EQ(config.models_dir(), "");
    EXPECT_EQ(config.extra_models_dir(), "");
    EXPECT_GE(config.max_loaded_models(), 1);
    EXPECT_EQ(config.tessar_channel_raw(), "stable");
    EXPECT_EQ(config.backend_source(), "github");
    EXPECT_EQ(config.tessar_install_method(), "auto");
    EXPECT_EQ(config.default_model_source(), "huggingface");
    EXPECT_EQ(config.download_rate_limit_bytes_per_second(), 0);
    EXPECT_DOUBLE_EQ(config.auto_evict_threshold_pct(), 0.9);
    EXPECT_TRUE(config.model_catalogs().is_array());
    EXPECT_FALSE(config.telemetry_enabled());
    EXPECT_EQ(config.telemetry_otlp_protocol(), "http/protobuf");
    EXPECT_EQ(config.telemetry_otlp_endpoint(), "http://localhost:4318/v1/traces");
    EXPECT_TRUE(config.recipe_bool_option("llamacpp", "prefer_system"));
    EXPECT_EQ(config.recipe_string_option("llamacpp", "vulkan_bin"), "builtin");
}

TEST_F(RuntimeConfigTest, CommandLineBeatsFileBeatsDefault) {
    RuntimeConfig config(load_with_file(
        R"({"port": 8000, "host": "0.0.0.0", "broadcast": true, "log_file": "disabled", "log_max_files": 7})"));
    EXPECT_EQ(config.port(), 8000);
    EXPECT_EQ(config.host(), "0.0.0.0");
    EXPECT_EQ(config.log_settings(), "disabled");
    EXPECT_EQ(config.log_max_files(), 7);
    EXPECT_EQ(config.log_max_file_size_mb(), 10);  // neither given: the fallback

    config.set_port_override(9000);
    config.set_host_override(std::string("127.0.0.1"));
    config.set_broadcast_override(false);
    config.set_log_file_override(std::string("enabled"));
    config.set_log_max_size_override(20);
    config.set_log_max_files_override(1);
    EXPECT_EQ(config.port(), 9000);
    EXPECT_EQ(config.host(), "127.0.0.1");
    EXPECT_FALSE(config.broadcast());
    EXPECT_EQ(config.log_settings(), "enabled");
    EXPECT_EQ(config.log_max_file_size_mb(), 20);
    EXPECT_EQ(config.log_max_files(), 1);
    // Overrides never reach the document.
    EXPECT_EQ(config.snapshot().at("port"), 8000);

    config.set_port_override(std::nullopt);
    EXPECT_EQ(config.port(), 8000);
}

TEST_F(RuntimeConfigTest, EnvironmentBeatsFileButNotALiveSet) {
    RuntimeConfig config(load_with_file(
        R"({"allowed_origins": "https://file.example", "backend_source": "modelscope", "tessar_install_method": "wheel"})"));
    EXPECT_EQ(config.allowed_origins(), "https://file.example");
    EXPECT_EQ(config.backend_source(), "modelscope");
    EXPECT_EQ(config.tessar_install_method(), "wheel");

    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", "");
    ScopedEnv source("NIMBARI_BACKEND_SOURCE", "github");
    ScopedEnv method("NIMBARI_TESSAR_INSTALL_METHOD", "tarball");
    EXPECT_EQ(config.allowed_origins(), "");  // set, even empty, wins
    EXPECT_EQ(config.backend_source(), "github");
    EXPECT_EQ(config.tessar_install_method(), "tarball");

    config.apply_set_request({{"allowed_origins", "https://live.example"}}, {});
    EXPECT_EQ(config.allowed_origins(), "https://live.example");
}

TEST_F(RuntimeConfigTest, BadBackendSourceFromEnvironmentWarnsEveryCall) {
    RuntimeConfig config(ConfigFile::load(dir.str()));
    ScopedEnv source("NIMBARI_BACKEND_SOURCE", "gitlab");
    LogCapture logs;
    EXPECT_EQ(config.backend_source(), "github");
    EXPECT_EQ(config.backend_source(), "github");
    int warnings = 0;
    for (const auto& m : logs.messages())
        if (m == "Ignoring backend_source 'gitlab': expected 'github' or 'modelscope'") ++warnings;
    EXPECT_EQ(warnings, 2);
}

TEST_F(RuntimeConfigTest, CiModeForcesDebugOnlyForExactValues) {
    const json document = load_with_file(R"({"log_level": "error"})");
    for (const char* value : {"yes", "1 ", "true1"}) {
        ScopedEnv ci("NIMBARI_CI_MODE", value);
        EXPECT_EQ(RuntimeConfig(document).log_level(), "error") << value;
    }
    for (const char* value : {"1", "true", "True", "TRUE"}) {
        ScopedEnv ci("NIMBARI_CI_MODE", value);
        RuntimeConfig config(document);
        EXPECT_EQ(config.log_level(), "debug") << value;
        EXPECT_FALSE(config.auto_check_model_updates());
    }
}

TEST_F(RuntimeConfigTest, ConstructorFoldsLegacyBroadcastAndChecksLogging) {
    json document = ConfigFile::load_defaults();
    document.erase("broadcast");
    document["no_broadcast"] = true;
    RuntimeConfig config(document);
    EXPECT_FALSE(config.broadcast());
    EXPECT_EQ(config.snapshot().at("broadcast"), false);
    EXPECT_FALSE(config.snapshot().contains("no_broadcast"));

    document = ConfigFile::load_defaults();
    document["log_max_file_size_mb"] = 4096;
    try {
        RuntimeConfig bad(document);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'log_max_file_size_mb' must be between 1 and 2048");
    }
}

TEST_F(RuntimeConfigTest, BadPortOrWrongTypeInConfigFileStopsTheStartUpNamingTheKeyAndTheFile) {
    struct Case {
        const char* stored;
        const char* message;  // nullptr: the settings are accepted
    };
    const Case cases[] = {
        {R"({"port": 70000})", "'port' must be between 1 and 65535"},
        {R"({"port": 0})", "'port' must be between 1 and 65535"},
        {R"({"port": -1})", "'port' must be between 1 and 65535"},
        {R"({"port": "abc"})", "'port' must be an integer"},
        {R"({"websocket_port": 70000})", "'websocket_port' must be between 0 and 65535"},
        {R"({"host": 5})", "'host' must be a string"},
        {R"({"offline": "no"})", "'offline' must be a boolean"},
        {R"({"max_loaded_models": "2"})", "'max_loaded_models' must be an integer"},
        {R"({"auto_evict_threshold_pct": "high"})", "'auto_evict_threshold_pct' must be a number"},
        // Durations, also inside their group: a value below the range never passed.
        {R"({"global_timeout": 0})", "'global_timeout' must be between 1 and 86400"},
        {R"({"telemetry": {"otlp": {"batch_timeout_s": 0}}})",
         "'telemetry.otlp.batch_timeout_s' must be positive and at most 3600"},
        {R"({"telemetry": {"enabled": "yes", "otlp": {"retry_backoff_base_s": -1}}})",
         "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600"},
        // One above a top added since earlier builds wrote the file starts, at the top (see ConfigFileTest).
        {R"({"global_timeout": 100000, "telemetry": {"otlp": {"batch_timeout_s": 1e10}}})", nullptr},
        // Values checked only in a set request, and settings read leniently, start as before.
        {R"({"tessar_channel": "preview", "ctx_size": -5})", nullptr},
        {R"({"telemetry": "off", "log_max_files": 7, "download_rate_limit": 100})", nullptr},
        {R"({"telemetry": {"session": {"headers": {"id": "x-session-id"}}}})", nullptr},
    };
    const std::string origin = " (the value comes from " + (dir.path() / "config.json").string() + ")";
    for (const Case& c : cases) {
        std::string refusal;
        try {
            RuntimeConfig config(load_with_file(c.stored));
        } catch (const std::invalid_argument& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, c.message ? c.message + origin : "") << c.stored;
    }
}

TEST_F(RuntimeConfigTest, TypedPathsFallBackInsteadOfThrowing) {
    json document = ConfigFile::load_defaults();
    document["telemetry"] = "off";
    document["download_rate_limit"] = 100;
    document["websocket_port"] = 9000;
    RuntimeConfig config(document);
    EXPECT_FALSE(config.telemetry_enabled());
    EXPECT_EQ(config.telemetry_max_queue_capacity(), 1000);
    EXPECT_EQ(config.telemetry_otlp_send_batch_size(), 100);
    EXPECT_TRUE(config.telemetry_otlp_headers().empty());
    EXPECT_EQ(config.download_rate_limit_bytes_per_second(), 0);
    EXPECT_EQ(config.websocket_port(), 9000);

    document = ConfigFile::load_defaults();
    document["download_rate_limit"] = "10M";
    document["telemetry"] = {{"max_attribute_length", "  -7xyz"},
                             {"max_queue_capacity", "99999999999"},
                             {"otlp", {{"headers", {{"a", "1"}, {"b", 2}}}, {"semantics", {"otel_genai", 3, ""}}}},
                             {"session", {{"headers", {{"id", "x-session"}, {"client", {"x-a", "", 5}}}}}}};
    RuntimeConfig typed(document);
    EXPECT_EQ(typed.telemetry_max_attribute_length(), -7);
    EXPECT_EQ(typed.telemetry_max_queue_capacity(), 1000) << "out of range reads as the fallback";
    EXPECT_EQ(typed.download_rate_limit_bytes_per_second(), 10485760);
    EXPECT_EQ(typed.telemetry_otlp_headers(), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(typed.telemetry_otlp_semantics(), (std::vector<std::string>{"otel_genai", ""}));
    EXPECT_EQ(typed.telemetry_session_headers(), (std::vector<std::string>{"x-session"}));
    EXPECT_EQ(typed.telemetry_session_client_headers(), (std::vector<std::string>{"x-a"}));

    document["telemetry"]["max_attribute_length"] = 7.5;
    document["download_rate_limit"] = "ten";
    RuntimeConfig fallback(document);
    LogCapture logs;
    EXPECT_EQ(fallback.telemetry_max_attribute_length(), 4096);
    EXPECT_EQ(fallback.download_rate_limit_bytes_per_second(), 0);
    EXPECT_TRUE(logs.contains("Invalid download_rate_limit value in config, treating as unlimited"));
}

TEST_F(RuntimeConfigTest, RequiredKeyMissingThrowsUnlessOverridden) {
    json document = ConfigFile::load_defaults();
    document.erase("port");
    RuntimeConfig config(document);
    EXPECT_THROW(config.port(), json::out_of_range);
    config.set_port_override(8123);
    EXPECT_EQ(config.port(), 8123);
}

TEST_F(RuntimeConfigTest, RecipeOptionDefaultsPreferTheChosenBackendsArgs) {
    json document = ConfigFile::load_defaults();
    document["llamacpp"]["args"] = "-t 4";
    document["llamacpp"]["vulkan_args"] = "-ngl 99";
    document["llamacpp"]["backend"] = "auto";
    document["ctx_size"] = 8192;
    RuntimeConfig config(document);
    const json generic = config.recipe_option_defaults("");
    EXPECT_EQ(generic.at("llamacpp_args"), "-t 4");
    EXPECT_EQ(generic.at("llamacpp_backend"), "");
    EXPECT_EQ(generic.at("ctx_size"), 8192);
    EXPECT_EQ(config.recipe_option_defaults("vulkan").at("llamacpp_args"), "-ngl 99");
    EXPECT_EQ(config.recipe_option_defaults("cpu").at("llamacpp_args"), "-t 4");
}

TEST(RecipeNames, SectionNamesMapBothWays) {
    EXPECT_EQ(canonical_recipe_name("sd-cpp"), "sdcpp");
    EXPECT_EQ(canonical_recipe_name("llamacpp"), "llamacpp");
    EXPECT_EQ(canonical_recipe_name("unknown"), "unknown");
    EXPECT_EQ(recipe_for_bin_key("zunk"), "llamacpp-zunk");
    EXPECT_EQ(recipe_for_bin_key("talvorai"), "talvorai-llm");
    EXPECT_EQ(recipe_for_bin_key("nothing"), "nothing");
    EXPECT_TRUE(is_recipe_config_key("sdcpp"));
    EXPECT_FALSE(is_recipe_config_key("sd-cpp"));
    EXPECT_FALSE(is_recipe_config_key("cloud"));
    EXPECT_FALSE(is_recipe_config_key("brassling"));
}

}  // namespace
}  // namespace nimbo
