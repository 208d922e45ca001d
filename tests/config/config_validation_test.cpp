#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/config_validation.h"
#include "tests/config/host_support_fixture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using config_test::ScopedHostSupport;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

// The message of the refusal, or "" when the value passes.
std::string refusal(const std::string& key, const json& value) {
    try {
        validate_config_key(key, value);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

struct ValidationCase {
    const char* key;
    const char* value;  // JSON text
    const char* message;
};

// Names the case in test names and failure output: `key = value`.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.key << " = " << c.value; }

constexpr const char* kNotAHost = "'host' must be an IP address or a host name, like \"localhost\" or \"0.0.0.0\"";

class ConfigValidationTest : public ::testing::TestWithParam<ValidationCase> {
protected:
    ScopedHostSupport host{{{"llamacpp", {"vulkan", "cpu"}}}};
};

TEST_P(ConfigValidationTest, AnswersExactly) {
    const ValidationCase& c = GetParam();
    EXPECT_EQ(refusal(c.key, json::parse(c.value)), c.message) << c.key << " = " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValidationTest,
    ::testing::Values(
        ValidationCase{"port", "8080", ""}, ValidationCase{"port", "0", "'port' must be between 1 and 65535"},
        ValidationCase{"port", "65536", "'port' must be between 1 and 65535"},
        ValidationCase{"port", "-1", "'port' must be between 1 and 65535"},
        ValidationCase{"port", "8080.0", "'port' must be an integer"},
        ValidationCase{"host", "1", "'host' must be a string"}, ValidationCase{"host", "\"0.0.0.0\"", ""},
        ValidationCase{"host", "\"my-box.local.\"", ""}, ValidationCase{"host", "\"fe80::1\"", ""},
        ValidationCase{"host", "\"1.2.3\"", kNotAHost}, ValidationCase{"host", "\"-box\"", kNotAHost},
        ValidationCase{"host", "\"[::1]\"", kNotAHost}, ValidationCase{"host", "\"a..b\"", kNotAHost},
        ValidationCase{"websocket_port", "\"auto\"", ""}, ValidationCase{"websocket_port", "0", ""},
        ValidationCase{"websocket_port", "\"AUTO\"", "'websocket_port' must be \"auto\" or an integer 0-65535"},
        ValidationCase{"websocket_port", "null", "'websocket_port' must be \"auto\" or an integer 0-65535"},
        ValidationCase{"websocket_port", "70000", "'websocket_port' must be between 0 and 65535"},
        ValidationCase{"log_level", "\"none\"", ""},
        ValidationCase{"log_level", "\"Info\"",
                       "'log_level' must be one of: trace, debug, info, warning, error, fatal, none"},
        ValidationCase{"log_level", "\"verbose\"",
                       "'log_level' must be one of: trace, debug, info, warning, error, fatal, none"},
        ValidationCase{"log_file", "\"disabled\"", ""}, ValidationCase{"log_file", "\"\"", ""},
        ValidationCase{"log_file", "\"/nonexistent-dir/x/server.log\"", ""},
        ValidationCase{"log_file", "\"/\"", "'log_file' path cannot be a directory: /"},
        ValidationCase{"log_max_files", "101", "'log_max_files' must be between 0 and 100"},
        ValidationCase{"log_max_file_size_mb", "0", "'log_max_file_size_mb' must be between 1 and 2048"},
        ValidationCase{"max_loaded_models", "-1", ""}, ValidationCase{"max_loaded_models", "1", ""},
        ValidationCase{"max_loaded_models", "0", "'max_loaded_models' must be -1 (unlimited) or a positive integer"},
        ValidationCase{"max_loaded_models", "-2", "'max_loaded_models' must be between -1 and 2147483647"},
        ValidationCase{"max_loaded_models", "2147483647", ""}, ValidationCase{"auto_evict_threshold_pct", "1", ""},
        ValidationCase{"auto_evict_threshold_pct", "0.5", ""},
        ValidationCase{"auto_evict_threshold_pct", "0", "'auto_evict_threshold_pct' must be between 0.0 and 1.0"},
        ValidationCase{"auto_evict_threshold_pct", "1.0000001",
                       "'auto_evict_threshold_pct' must be between 0.0 and 1.0"},
        ValidationCase{"download_rate_limit", "\"\"", ""}, ValidationCase{"download_rate_limit", "\"10M\"", ""},
        ValidationCase{"download_rate_limit", "1000", "'download_rate_limit' must be a byte rate string"},
        ValidationCase{"download_rate_limit", "\"10 K\"",
                       "'download_rate_limit' must be a byte rate like \"512\", \"100K\", \"10M\", etc. Use \"\" "
                       "for unlimited download speed"},
        ValidationCase{"web_search_provider", "\"https://127.0.0.1:8443\"", ""},
        ValidationCase{"web_search_provider", "\"https://search.example/\"", ""},
        ValidationCase{"web_search_provider", "\"http://search.example\"",
                       "'web_search_provider' must be an https:// address with a host and nothing after it, like "
                       "\"https://www.bing.com\""},
        ValidationCase{"web_search_provider", "\"https://search.example/search\"",
                       "'web_search_provider' must be an https:// address with a host and nothing after it, like "
                       "\"https://www.bing.com\""},
        ValidationCase{"web_search_provider", "\"https://user@search.example\"",
                       "'web_search_provider' must be an https:// address with a host and nothing after it, like "
                       "\"https://www.bing.com\""},
        // The bases the server downloads from are logged and shown: no key travels in them.
        ValidationCase{"release_web_base", "\"http://127.0.0.1:8443/mirror\"", ""},
        ValidationCase{"release_api_base", "\"https://user:s3cret@mirror.example/api\"",
                       "'release_api_base' must be an http:// or https:// URL with a host and no user information, "
                       "like \"https://github.com\""},
        ValidationCase{"release_web_base", "\"file:///srv/releases\"",
                       "'release_web_base' must be an http:// or https:// URL with a host and no user information, "
                       "like \"https://github.com\""},
        ValidationCase{"backend_mirror_endpoint", "\"https://token@mirror.example\"",
                       "'backend_mirror_endpoint' must be an http:// or https:// URL with a host and no user "
                       "information, like \"https://github.com\""},
        ValidationCase{"tessar_package_host", "\"\"",
                       "'tessar_package_host' must be an http:// or https:// URL with a host and no user information, "
                       "like \"https://github.com\""},
        // Every duration has a range: a wait past it would overflow the clock's nanoseconds.
        ValidationCase{"global_timeout", "0", "'global_timeout' must be between 1 and 86400"},
        ValidationCase{"global_timeout", "86400", ""},
        ValidationCase{"global_timeout", "86401", "'global_timeout' must be between 1 and 86400"},
        ValidationCase{"global_timeout", "4294967297", "'global_timeout' must be between 1 and 86400"},
        ValidationCase{"telemetry", R"({"otlp": {"batch_timeout_s": 3600}})", ""},
        ValidationCase{"telemetry", R"({"otlp": {"batch_timeout_s": 1e10}})",
                       "'telemetry.otlp.batch_timeout_s' must be positive and at most 3600"},
        ValidationCase{"telemetry", R"({"otlp": {"retry_backoff_base_s": 0}})", ""},
        ValidationCase{"telemetry", R"({"otlp": {"retry_backoff_base_s": 3600.5}})",
                       "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600"},
        ValidationCase{"telemetry", R"({"otlp": {"retry_backoff_base_s": -1}})",
                       "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600"},
        // Every number has a range, compared before anything narrows it to 32 bits.
        ValidationCase{"ctx_size", "-2", "'ctx_size' must be between -1 and 2147483647"},
        ValidationCase{"ctx_size", "2147483647", ""},
        ValidationCase{"ctx_size", "1099511627776", "'ctx_size' must be between -1 and 2147483647"},
        ValidationCase{"ctx_size", "18446744073709551615", "'ctx_size' must be between -1 and 2147483647"},
        ValidationCase{"ctx_size", "-4294967296", "'ctx_size' must be between -1 and 2147483647"},
        ValidationCase{"max_loaded_models", "4294967297", "'max_loaded_models' must be between -1 and 2147483647"},
        ValidationCase{"config_version", "0", "'config_version' must be between 1 and 2"},
        ValidationCase{"config_version", "2", ""},
        ValidationCase{"config_version", "99", "'config_version' must be between 1 and 2"},
        ValidationCase{"telemetry", R"({"otlp": {"max_retries": 4611686018427387904}})",
                       "'telemetry.otlp.max_retries' must be between 0 and 2147483647"},
        ValidationCase{"telemetry", R"({"otlp": {"max_retries": 4294967296}})",
                       "'telemetry.otlp.max_retries' must be between 0 and 2147483647"},
        ValidationCase{"telemetry", R"({"otlp": {"send_batch_size": 4294967297}})",
                       "'telemetry.otlp.send_batch_size' must be between 1 and 2147483647"},
        ValidationCase{"telemetry", R"({"max_attribute_length": 4294967296})",
                       "'telemetry.max_attribute_length' must be between 1 and 2147483647"},
        ValidationCase{"offline", "\"yes\"", "'offline' must be a boolean"},
        ValidationCase{"default_model_source", "\"hub\"",
                       "'default_model_source' must be 'huggingface', 'modelscope', or 'auto'"},
        ValidationCase{"backend_source", "\"gitlab\"", "'backend_source' must be either 'github', or 'modelscope'"},
        ValidationCase{"tessar_channel", "\"preview\"", "'tessar_channel' must be either 'stable', or 'nightly'"},
        ValidationCase{"tessar_install_method", "\"pip\"",
                       "'tessar_install_method' must be 'auto', 'wheel', or 'tarball'"},
        ValidationCase{"model_catalogs", "{}", "'model_catalogs' must be an array"},
        ValidationCase{"model_catalogs", "[1]", "every entry of 'model_catalogs' must be an object"},
        ValidationCase{"no_such_key", "1", "Unknown config key: 'no_such_key'"},
        ValidationCase{"cloud", "{}", "Unknown config key: 'cloud'"},
        ValidationCase{"telemetry", "\"on\"", "'telemetry' must be an object"},
        ValidationCase{"telemetry", R"({"enabled": "yes", "zzz": 1})", "Unknown config key: 'telemetry.zzz'"},
        ValidationCase{"telemetry", R"({"enabled": "yes"})", "'telemetry.enabled' must be a boolean"},
        ValidationCase{"telemetry", R"({"max_queue_capacity": 0})",
                       "'telemetry.max_queue_capacity' must be between 1 and 2147483647"},
        ValidationCase{"telemetry", R"({"otlp": {"protocol": 1}})", "'telemetry.otlp.protocol' must be a string"},
        ValidationCase{"telemetry", R"({"otlp": {"protocol": "grpc"}})",
                       "'telemetry.otlp.protocol' must be either 'http/protobuf', or 'http/json'"},
        ValidationCase{"telemetry", R"({"otlp": {"semantics": ["x"]}})",
                       "'telemetry.otlp.semantics' items must be 'openinference' or 'otel_genai'"},
        ValidationCase{"telemetry", R"({"otlp": {"batch_timeout_s": 0}})",
                       "'telemetry.otlp.batch_timeout_s' must be positive and at most 3600"},
        ValidationCase{"telemetry", R"({"otlp": {"endpoint": "http://x", "bogus": 1}})",
                       "Unknown config key: 'telemetry.otlp.bogus'"},
        ValidationCase{"telemetry", R"({"session": {"headers": {"id": ["x", 1]}}})",
                       "'telemetry.session.headers.id' elements must be strings"},
        ValidationCase{"telemetry", R"({"session": {"headers": {"client": 1}}})",
                       "'telemetry.session.headers.client' must be an array of header names, like [\"x-session-id\"]"},
        ValidationCase{"telemetry", R"({"session": {"cookies": 1}})",
                       "Unknown config key: 'telemetry.session.cookies'"},
        ValidationCase{"llamacpp", "\"vulkan\"", "'llamacpp' must be an object"},
        ValidationCase{"llamacpp", R"({"backend": "vulkan", "vulkan_bin": "latest", "cpu_bin": "b8664"})", ""},
        ValidationCase{"llamacpp", R"({"backend": "metal"})", "'llamacpp.backend' must be one of: auto, vulkan, cpu"},
        ValidationCase{"llamacpp", R"({"backend": 3})", "'llamacpp.backend' must be a string"},
        ValidationCase{"llamacpp", R"({"prefer_system": "no"})", "'llamacpp.prefer_system' must be a boolean"},
        ValidationCase{"llamacpp", R"({"color": "red"})", "Unknown key: 'llamacpp.color'"},
        ValidationCase{"llamacpp", R"({"args": "--rpc 10.0.0.2:50052", "vulkan_args": "-ngl 99"})", ""},
        ValidationCase{"llamacpp", R"({"vulkan_args": "-ngl 99 --slot-save-path=/tmp"})",
                       "'llamacpp.vulkan_args' cannot hold '--slot-save-path /tmp': the folder it names lies in the "
                       "'slots' folder of the server's cache directory: give a relative path without '..' segments, "
                       "such as '.'"},
        ValidationCase{"llamacpp", R"({"vulkan_args": "-ngl 99 --slot-save-path=chats"})", ""},
        ValidationCase{"llamacpp", R"({"steps": 0})", "'llamacpp.steps' must be between 1 and 1000"},
        ValidationCase{"sdcpp", R"({"steps": 0})", "'sdcpp.steps' must be between 1 and 1000"},
        ValidationCase{"sdcpp", R"({"steps": 1000, "width": 4096, "height": 1, "cfg_scale": 100})", ""},
        ValidationCase{"sdcpp", R"({"width": 4294967808})", "'sdcpp.width' must be between 1 and 4096"},
        ValidationCase{"sdcpp", R"({"height": 4097})", "'sdcpp.height' must be between 1 and 4096"},
        ValidationCase{"sdcpp", R"({"cfg_scale": 1e39})", "'sdcpp.cfg_scale' must be positive and at most 100"},
        ValidationCase{"sdcpp", R"({"cfg_scale": "7"})", "'sdcpp.cfg_scale' must be a number"},
        ValidationCase{"moonshine", R"({"backend": "cpu"})", "'moonshine' does not have a selectable backend"},
        ValidationCase{"llamacpp", R"({"cpu_bin": "/nonexistent/llama-server"})",
                       "'llamacpp.cpu_bin' path does not exist: /nonexistent/llama-server. Use \"builtin\", "
                       "\"latest\", a version tag (e.g. \"b8664\"), or a path to a pre-downloaded binary."},
        ValidationCase{"murmelo", R"({"lora_dir": "/nonexistent/loras"})",
                       "'murmelo.lora_dir' path does not exist: /nonexistent/loras"},
        ValidationCase{"whispercpp", R"({"vulkan_args": "-t 2", "tessar_args": ""})", ""},
        ValidationCase{"whispercpp", R"({"zzz_bin": "latest"})", "Unknown key: 'whispercpp.zzz_bin'"},
        ValidationCase{"extra_models_dir", "\"/nonexistent/models\"", ""},
        ValidationCase{"extra_models_dir", "5", "'extra_models_dir' must be a string"}));

TEST(ShippedDefaults, EverySettableKeyPassesValidation) {
    nimbo::testing::ScopedEnv no_override("NIMBARI_DEFAULTS_PATH", std::nullopt);
    ScopedHostSupport host({});
    const json defaults = ConfigFile::load_builtin_defaults();
    for (const auto& [key, value] : defaults.items()) {
        if (key == "cloud_providers") continue;  // owned by the cloud provider registry, never set here
        EXPECT_EQ(refusal(key, value), "") << key;
    }
}

TEST(ExtraModelsDir, FileIsRefusedDirectoryAccepted) {
    ScopedTempDir dir;
    write_file(dir.path() / "file.txt", "x");
    EXPECT_EQ(refusal("extra_models_dir", (dir.path() / "file.txt").string()),
              "'extra_models_dir' must reference a directory: " + (dir.path() / "file.txt").string());
    EXPECT_EQ(refusal("extra_models_dir", dir.str()), "");
}

TEST(BinSetting, ExistingPathPasses) {
    ScopedTempDir dir;
    write_file(dir.path() / "llama-server", "#!/bin/sh\n");
    ScopedHostSupport host({});
    EXPECT_EQ(refusal("llamacpp", json{{"vulkan_bin", (dir.path() / "llama-server").string()}}), "");
}

TEST(BackendChoice, WithoutSupportedBackendsOnlyAutoPasses) {
    ScopedHostSupport host({});
    EXPECT_NO_THROW(validate_recipe_backend_choice("llamacpp", "auto"));
    EXPECT_THROW(validate_recipe_backend_choice("llamacpp", "vulkan"), std::invalid_argument);
}

}  // namespace
}  // namespace nimbo
