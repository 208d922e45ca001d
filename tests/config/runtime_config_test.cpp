/*
 * Checks how the settings getters choose between the command line, the environment, the file and
 * the defaults, and what they answer for values of a wrong type or range. The usual path is text
 * written to config.json in a temporary directory, ConfigFile::load turning it into a json
 * document, and RuntimeConfig answering from that document. Some tests edit the result of
 * load_defaults() by hand instead, because load() replaces refused values and the getters' own
 * fallbacks would then not be reached.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

// The temporary directory starts without a config.json, so a plain ConfigFile::load(dir.str())
// yields the defaults. A ScopedEnv declared inside a test body is destroyed before the fixture's
// one for the same variable.
class RuntimeConfigTest : public ::testing::Test {
protected:
    // Overwrites config.json, so a test may call it again with other text. The load may rewrite
    // the file in turn: one without a version is migrated.
    json load_with_file(const std::string& text) {
        write_file(dir.path() / "config.json", text);
        return ConfigFile::load(dir.str());
    }

    ScopedTempDir dir;
    // A variable inherited from the shell would outrank the file and change the expected answers;
    // NIMBARI_CI_MODE, for one, would turn "info" into "debug".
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
    // The stored default is the text "auto", which this integer getter reports as 0.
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
    // The stored default is an empty string; 0 stands for no limit.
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
    // log_settings() reads the key log_file. log_max_file_size_mb is left out on purpose, to reach
    // its fallback.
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

    // std::nullopt clears the override, and the port returns to the file's 8000, not to the
    // default 13305.
    config.set_port_override(std::nullopt);
    EXPECT_EQ(config.port(), 8000);
}

TEST_F(RuntimeConfigTest, EnvironmentBeatsFileButNotALiveSet) {
    RuntimeConfig config(load_with_file(
        R"({"allowed_origins": "https://file.example", "backend_source": "modelscope", "tessar_install_method": "wheel"})"));
    EXPECT_EQ(config.allowed_origins(), "https://file.example");
    EXPECT_EQ(config.backend_source(), "modelscope");
    EXPECT_EQ(config.tessar_install_method(), "wheel");

    // The variables are set after the RuntimeConfig was built, so these getters have to consult
    // the environment when called; values captured in the constructor would still be the file's.
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", "");
    ScopedEnv source("NIMBARI_BACKEND_SOURCE", "github");
    ScopedEnv method("NIMBARI_TESSAR_INSTALL_METHOD", "tarball");
    EXPECT_EQ(config.allowed_origins(), "");  // set, even empty, wins
    EXPECT_EQ(config.backend_source(), "github");
    EXPECT_EQ(config.tessar_install_method(), "tarball");

    // NIMBARI_ALLOWED_ORIGINS is still set to an empty string here, yet the live value wins: a set
    // makes the getter stop preferring the environment for this key.
    config.apply_set_request({{"allowed_origins", "https://live.example"}}, {});
    EXPECT_EQ(config.allowed_origins(), "https://live.example");
}

// An unusable value gives "github" rather than an exception. The warning is not limited to the
// first read, so two calls must log two messages.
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
    // Near misses: "1 " has a trailing space and "true1" a trailing digit, so trimming or prefix
    // matching would switch CI mode on here.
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
    // The erase leaves the legacy key as the sole source. Its meaning is inverted, so no_broadcast
    // true becomes broadcast false, and the old key is gone from the snapshot.
    document.erase("broadcast");
    document["no_broadcast"] = true;
    RuntimeConfig config(document);
    EXPECT_FALSE(config.broadcast());
    EXPECT_EQ(config.snapshot().at("broadcast"), false);
    EXPECT_FALSE(config.snapshot().contains("no_broadcast"));

    document = ConfigFile::load_defaults();
    // This document goes straight to the constructor, without the replacement that load() does for
    // a file, so the constructor itself has to refuse 4096.
    document["log_max_file_size_mb"] = 4096;
    try {
        RuntimeConfig bad(document);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'log_max_file_size_mb' must be between 1 and 2048");
    }
}

// A value of config.json that a set request refuses never stops the start: the run takes the range's nearest end,
// or the default for a value of another type, and one warning names the key, the value, the file and what is used.
TEST_F(RuntimeConfigTest, AValueASetRequestRefusesInConfigFileIsReplacedForTheRunNamingTheKeyAndTheFile) {
    struct Case {
        const char* stored;
        std::vector<std::string> warnings;  // each "<refusal>: the value <value>", then the value used
    };
    // The shared middle of the warnings. As it holds the full path, it also serves below to pick
    // these messages out of the log.
    const std::string of = " of " + (dir.path() / "config.json").string() + " is replaced by ";
    // Above the range gives the top (port 70000 becomes 65535), below it the bottom (0 becomes 1),
    // and another type the default ("abc" becomes 13305). websocket_port differs: 70000 becomes
    // its default "auto". Warnings follow the sorted order in which nlohmann::json keeps keys, not
    // the order of the text: ctx_size is reported before tessar_channel although it is written
    // second.
    const Case cases[] = {
        {R"({"port": 70000})", {"'port' must be between 1 and 65535: the value 70000" + of + "65535"}},
        {R"({"port": 0})", {"'port' must be between 1 and 65535: the value 0" + of + "1"}},
        {R"({"port": "abc"})", {"'port' must be an integer: the value \"abc\"" + of + "13305"}},
        {R"({"websocket_port": 70000})",
         {"'websocket_port' must be between 0 and 65535: the value 70000" + of + "\"auto\""}},
        {R"({"host": 5})", {"'host' must be a string: the value 5" + of + "\"localhost\""}},
        {R"({"offline": "no"})", {"'offline' must be a boolean: the value \"no\"" + of + "false"}},
        {R"({"max_loaded_models": "2"})", {"'max_loaded_models' must be an integer: the value \"2\"" + of + "1"}},
        {R"({"auto_evict_threshold_pct": "high"})",
         {"'auto_evict_threshold_pct' must be a number: the value \"high\"" + of + "0.9"}},
        {R"({"global_timeout": 0})", {"'global_timeout' must be between 1 and 86400: the value 0" + of + "1"}},
        // A range that leaves its low end out has no nearest end below it.
        {R"({"telemetry": {"otlp": {"batch_timeout_s": 0}}})",
         {"'telemetry.otlp.batch_timeout_s' must be positive and at most 3600: the value 0" + of + "1.0"}},
        {R"({"telemetry": {"enabled": "yes", "otlp": {"retry_backoff_base_s": -1}}})",
         {"'telemetry.enabled' must be a boolean: the value \"yes\"" + of + "false",
          "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600: the value -1" + of + "0.0"}},
        {R"({"global_timeout": 100000, "telemetry": {"otlp": {"batch_timeout_s": 1e10}}})",
         {"'global_timeout' must be between 1 and 86400: the value 100000" + of + "86400",
          "'telemetry.otlp.batch_timeout_s' must be positive and at most 3600: the value 10000000000.0" + of +
              "3600.0"}},
        {R"({"tessar_channel": "preview", "ctx_size": -5})",
         {"'ctx_size' must be between -1 and 2147483647: the value -5" + of + "-1",
          "'tessar_channel' must be either 'stable', or 'nightly': the value \"preview\"" + of + "\"stable\""}},
        {R"({"telemetry": "off", "log_max_files": 7, "download_rate_limit": 100})",
         {"'download_rate_limit' must be a byte rate string: the value 100" + of + "\"\"",
          "'telemetry' must be an object: the value \"off\"" + of + R"({"enabled":false})"}},
        // One header name as a text, the form a file may hold, is read.
        {R"({"telemetry": {"session": {"headers": {"id": "x-session-id"}}}})", {}},
    };
    // A new capture per case keeps warnings of one case out of the next. It must exist before the
    // load to see what loading logs.
    for (const Case& c : cases) {
        LogCapture logs;
        json settings;
        EXPECT_NO_THROW(settings = load_with_file(c.stored)) << c.stored;
        EXPECT_NO_THROW(RuntimeConfig config(settings)) << c.stored;
        std::vector<std::string> warnings;
        for (const std::string& message : logs.messages())
            if (message.find(of) != std::string::npos) warnings.push_back(message);
        EXPECT_EQ(warnings, c.warnings) << c.stored;
        // A file without a version is migrated, unless it holds a refused value.
        if (!c.warnings.empty()) {
            // The replacement is for the run alone: the user's file keeps its text byte for byte.
            EXPECT_EQ(read_file(dir.path() / "config.json"), c.stored);
        }
    }
}

// The constructor lets these wrong types through; a getter that cannot use a value answers with
// its fallback instead.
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
    // A number given as text is read from its start: "  -7xyz" skips the spaces, takes -7 and
    // ignores the rest, while 99999999999 does not fit a 32-bit int. In the collections, an
    // element that is not a string is dropped without losing its neighbours.
    document["telemetry"] = {{"max_attribute_length", "  -7xyz"},
                             {"max_queue_capacity", "99999999999"},
                             {"otlp", {{"headers", {{"a", "1"}, {"b", 2}}}, {"semantics", {"otel_genai", 3, ""}}}},
                             {"session", {{"headers", {{"id", "x-session"}, {"client", {"x-a", "", 5}}}}}}};
    RuntimeConfig typed(document);
    EXPECT_EQ(typed.telemetry_max_attribute_length(), -7);
    EXPECT_EQ(typed.telemetry_max_queue_capacity(), 1000) << "out of range reads as the fallback";
    // M is a binary unit: 10 * 1024 * 1024 = 10485760.
    EXPECT_EQ(typed.download_rate_limit_bytes_per_second(), 10485760);
    EXPECT_EQ(typed.telemetry_otlp_headers(), (std::map<std::string, std::string>{{"a", "1"}}));
    // An empty string survives in this list but is dropped from the session client headers below.
    EXPECT_EQ(typed.telemetry_otlp_semantics(), (std::vector<std::string>{"otel_genai", ""}));
    EXPECT_EQ(typed.telemetry_session_headers(), (std::vector<std::string>{"x-session"}));
    EXPECT_EQ(typed.telemetry_session_client_headers(), (std::vector<std::string>{"x-a"}));

    document["telemetry"]["max_attribute_length"] = 7.5;
    document["download_rate_limit"] = "ten";
    RuntimeConfig fallback(document);
    // The capture starts after construction, so the warning has to come from the getter call.
    LogCapture logs;
    EXPECT_EQ(fallback.telemetry_max_attribute_length(), 4096);
    EXPECT_EQ(fallback.download_rate_limit_bytes_per_second(), 0);
    EXPECT_TRUE(logs.contains("Invalid download_rate_limit value in config, treating as unlimited"));
}

// The constructor accepts a document without a port; the failure comes at the read. An override
// answers before the document is looked at, so the same object works once it is set.
TEST_F(RuntimeConfigTest, RequiredKeyMissingThrowsUnlessOverridden) {
    json document = ConfigFile::load_defaults();
    document.erase("port");
    RuntimeConfig config(document);
    EXPECT_THROW(config.port(), json::out_of_range);
    config.set_port_override(8123);
    EXPECT_EQ(config.port(), 8123);
}

// Keys come back flattened, section and key joined by an underscore. A named backend's own args
// replace the general ones rather than being appended: vulkan gives "-ngl 99" without "-t 4". The
// test sets no args for cpu, which therefore gets "-t 4".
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

// Names without a mapping come back unchanged, so the result does not reveal a miss. Sections are
// spelled without a hyphen: "sdcpp" is a section key, while the recipe name "sd-cpp" is not.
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
