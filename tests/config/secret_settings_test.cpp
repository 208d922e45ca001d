/*
 * Checks the round trip of secrets through the settings: reading replaces them with a marker, and
 * writing the marker back restores the stored value. Both directions work on plain json documents,
 * so no RuntimeConfig or file is needed. Which keys count as secret by name is tested on its own
 * at the end.
 */
#include "server/config/secret_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nimbo {
namespace {

using nlohmann::json;

TEST(SecretSettings, ReadsShowEverySecretAsTheMarker) {
    // Header values are hidden whatever the header is called, so x-team goes too. In argument
    // strings just the value after a secret flag is hidden, in both the "--api-key=" and the
    // "--hf-token tok" form. max_tokens and the null no_key must come through unchanged.
    const json settings = json::parse(R"({
        "port": 13305,
        "hf_token": "hf_abc",
        "telemetry": {"enabled": true, "otlp": {"endpoint": "http://c:4318/v1/traces",
                                                 "headers": {"Authorization": "Bearer t", "x-team": "blue"}}},
        "llamacpp": {"args": "--threads 2 --api-key=sk-1", "cpu_args": "--hf-token tok", "vulkan_args": "-c 512",
                     "backend": "auto"},
        "cloud_providers": [{"name": "acme", "api_key": "k", "base_url": "https://acme.example"}],
        "model_catalogs": [{"id": "team", "url": "https://c.example", "access_token": "a"}],
        "max_tokens": 5, "no_key": null})");
    const json shown = redact_secret_settings(settings);
    EXPECT_EQ(shown, json::parse(R"({
        "port": 13305,
        "hf_token": "[REDACTED]",
        "telemetry": {"enabled": true, "otlp": {"endpoint": "http://c:4318/v1/traces",
                                                 "headers": {"Authorization": "[REDACTED]", "x-team": "[REDACTED]"}}},
        "llamacpp": {"args": "--threads 2 --api-key=[REDACTED]", "cpu_args": "--hf-token [REDACTED]",
                     "vulkan_args": "-c 512", "backend": "auto"},
        "cloud_providers": [{"name": "acme", "api_key": "[REDACTED]", "base_url": "https://acme.example"}],
        "model_catalogs": [{"id": "team", "url": "https://c.example", "access_token": "[REDACTED]"}],
        "max_tokens": 5, "no_key": null})"));
}

TEST(SecretSettings, ASetThatSendsBackWhatWasShownKeepsTheStoredSecrets) {
    const json current = json::parse(R"({
        "telemetry": {"otlp": {"headers": {"Authorization": "Bearer t"}}},
        "llamacpp": {"args": "--threads 2 --api-key=sk-1"}})");
    struct Case {
        const char* name;
        const char* changes;
        const char* kept;
    };
    // A marker with a stored value takes that value; one without is removed, leaving an empty
    // headers object behind. Argument strings are matched as a whole against their shown form:
    // with "--threads 2" the key sk-1 returns, with "--threads 4" the text stays as sent. For
    // log_level the marker is ordinary text.
    const Case cases[] = {
        {"header marker", R"({"telemetry": {"otlp": {"headers": {"Authorization": "[REDACTED]", "X": "y"}}}})",
         R"({"telemetry": {"otlp": {"headers": {"Authorization": "Bearer t", "X": "y"}}}})"},
        {"marker without a value", R"({"telemetry": {"otlp": {"headers": {"New": "[REDACTED]"}}}})",
         R"({"telemetry": {"otlp": {"headers": {}}}})"},
        {"new secret", R"({"telemetry": {"otlp": {"headers": {"Authorization": "Bearer u"}}}})",
         R"({"telemetry": {"otlp": {"headers": {"Authorization": "Bearer u"}}}})"},
        {"arguments as shown", R"({"llamacpp": {"args": "--threads 2 --api-key=[REDACTED]"}})",
         R"({"llamacpp": {"args": "--threads 2 --api-key=sk-1"}})"},
        {"arguments changed", R"({"llamacpp": {"args": "--threads 4 --api-key=[REDACTED]"}})",
         R"({"llamacpp": {"args": "--threads 4 --api-key=[REDACTED]"}})"},
        {"marker of a plain setting", R"({"log_level": "[REDACTED]"})", R"({"log_level": "[REDACTED]"})"},
        {"named secret without a value", R"({"hf_token": "[REDACTED]"})", R"({})"},
    };
    for (const Case& c : cases) {
        json changes = json::parse(c.changes);
        keep_redacted_secrets(changes, current);
        EXPECT_EQ(changes, json::parse(c.kept)) << c.name;
    }
}

// Matching ignores case and goes by whole words of the name, so "keyboard" and "tokenizer" are no
// secrets although they contain "key" and "token".
TEST(SecretSettings, SecretNames) {
    for (const char* name : {"api_key", "HF_TOKEN", "client_secret", "password", "key"})
        EXPECT_TRUE(is_secret_setting_name(name)) << name;
    for (const char* name : {"max_tokens", "keyboard", "tokenizer", "port", ""})
        EXPECT_FALSE(is_secret_setting_name(name)) << name;
}

}  // namespace
}  // namespace nimbo
