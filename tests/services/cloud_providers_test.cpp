/*
 * Checks how cloud providers are read from settings and turned into request data. The registry
 * tests parse a JSON setting, load it and compare entire entries or single lookups, including the
 * defaults used for bad fields and unknown names. The helper tests feed literal values to free
 * functions that join URLs, decide on plain http, build request headers and check header fields.
 * API keys come from the process environment, so the test for them has to set and clear a variable
 * itself.
 */
#include "server/services/cloud_providers.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nimbo::CloudProvider;
using nimbo::CloudProviderRegistry;
using nlohmann::json;

namespace {

std::unique_ptr<CloudProviderRegistry> loaded(const char* setting) {
    auto registry = std::make_unique<CloudProviderRegistry>();
    // A typo in a test's JSON text makes parse throw, so it cannot pass for an empty provider
    // list.
    registry->load_from_config(json::parse(setting));
    return registry;
}

}  // namespace

TEST(CloudProviderRegistry, LoadsTheSettingsEntriesInOrderAndDropsTheUnusableOnes) {
    // Two of the six entries survive. Trailing slashes are cut from a base URL, so "///" becomes
    // empty and counts as unusable, just like a missing URL or a name that is a number. One bad
    // entry does not stop the ones after it from loading.
    const auto registry = loaded(R"([
        {"name": "a", "base_url": "https://a.example/v1///"},
        {"name": "no-url"},
        {"name": 5, "base_url": "https://x"},
        {"name": "slashes", "base_url": "///"},
        "not an object",
        {"name": "b", "base_url": "http://127.0.0.1:9/v1", "allow_insecure_http": true, "wire_format": "anthropic",
         "auth_header_name": "x-api-key", "auth_header_prefix": ""}
    ])");
    const auto providers = registry->list();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0], (CloudProvider{"a", "https://a.example/v1"}));
    // The empty prefix is a real value here and is kept: the key is then sent bare. An empty
    // header name, in contrast, falls back to its default.
    EXPECT_EQ(providers[1], (CloudProvider{"b", "http://127.0.0.1:9/v1", true, "x-api-key", "", "anthropic"}));
}

// Each optional field falls back on its own and the entry stays: "true" is a string and no
// boolean, "Anthropic" differs in case from the accepted "anthropic", the header name is empty,
// and the prefix holds a line break.
TEST(CloudProviderRegistry, AnOptionalFieldOfTheWrongTypeOrValueKeepsItsDefault) {
    const auto registry = loaded(R"([{"name": "p", "base_url": "https://p", "allow_insecure_http": "true",
        "wire_format": "Anthropic", "auth_header_name": "", "auth_header_prefix": "Bearer\r\n"}])");
    EXPECT_EQ(registry->list().at(0), (CloudProvider{"p", "https://p"}));
}

TEST(CloudProviderRegistry, ASettingThatIsNoArrayLeavesNoProviders) {
    auto registry = loaded(R"([{"name": "p", "base_url": "https://p"}])");
    // The second load replaces what the first one stored. An object is refused as a whole, even
    // though it has the fields of a valid entry.
    registry->load_from_config(json::parse(R"({"name": "p", "base_url": "https://p"})"));
    EXPECT_TRUE(registry->list().empty());
}

TEST(CloudProviderRegistry, LookupsOfAnUnknownProviderGiveTheDefaults) {
    const auto registry = loaded(R"([{"name": "p", "base_url": "http://p", "allow_insecure_http": true,
        "wire_format": "anthropic", "auth_header_name": "x-api-key", "auth_header_prefix": "Key "}])");
    EXPECT_EQ(registry->base_url("p"), "http://p");
    EXPECT_EQ(registry->wire_format("p"), "anthropic");
    EXPECT_TRUE(registry->allow_insecure_http("p"));
    EXPECT_EQ(registry->auth_header("p").name, "x-api-key");
    EXPECT_EQ(registry->auth_header("p").prefix, "Key ");

    // Names are matched by exact case, so "P" is unknown although "p" is loaded. An unknown name
    // gives defaults and no exception, and its default for plain http is the strict one.
    EXPECT_EQ(registry->base_url("P"), "");
    EXPECT_EQ(registry->wire_format("P"), "openai");
    EXPECT_FALSE(registry->allow_insecure_http("P"));
    EXPECT_EQ(registry->auth_header("P").name, "Authorization");
    EXPECT_EQ(registry->auth_header("P").prefix, "Bearer ");
}

TEST(CloudProviderRegistry, TheApiKeyComesFromTheProvidersEnvironmentVariable) {
    // The name is upper-cased and otherwise kept, so the hyphen stays in the variable's name:
    // "my-cloud_2" becomes "MY-CLOUD_2".
    EXPECT_EQ(nimbo::cloud_api_key_env_var("my-cloud_2"), "NIMBARI_MY-CLOUD_2_API_KEY");
    // The registry is loaded once, before the variable changes, so the later lookups show that the
    // environment is read at the time of the call. An unset variable and an empty one both give an
    // empty key.
    const auto registry = loaded(R"([{"name": "keytest", "base_url": "https://k"}])");
    ::unsetenv("NIMBARI_KEYTEST_API_KEY");
    EXPECT_EQ(registry->api_key("keytest"), "");
    ::setenv("NIMBARI_KEYTEST_API_KEY", "", 1);
    EXPECT_EQ(registry->api_key("keytest"), "");
    ::setenv("NIMBARI_KEYTEST_API_KEY", "sk-1", 1);
    EXPECT_EQ(registry->api_key("keytest"), "sk-1");
    ::unsetenv("NIMBARI_KEYTEST_API_KEY");
}

TEST(CloudProviderHelpers, JoinProviderUrlDropsAVersionSegmentOfThePath) {
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://h/v1/", "/chat/completions", "https://h/v1/chat/completions"},
        {"https://h/v1", "/v1/models", "https://h/v1/models"},
        {"https://h/v1///", "/v1/chat/completions", "https://h/v1/chat/completions"},
        {"https://h/v1", "/v1", "https://h/v1"},
        {"https://h/v1", "/v1beta/x", "https://h/v1/v1beta/x"},
        {"https://h", "/v1/messages", "https://h/messages"},
        {"https://h/v1", "/messages", "https://h/v1/messages"},
    };
    for (const auto& c : cases) EXPECT_EQ(nimbo::join_provider_url(c.base, c.path), c.url) << c.base << c.path;
}

TEST(CloudProviderHelpers, PlainHttpNeedsTheOptIn) {
    EXPECT_TRUE(nimbo::is_plain_http_url("HTTP://h"));
    EXPECT_FALSE(nimbo::is_plain_http_url("https://h"));
    EXPECT_FALSE(nimbo::is_plain_http_url("http:/"));
    EXPECT_EQ(nimbo::plain_http_mode("HTTP://h", true), 2);
    EXPECT_EQ(nimbo::plain_http_mode("http://h", false), 0);
    EXPECT_EQ(nimbo::plain_http_mode("https://h", true), 0);
}

TEST(CloudProviderHelpers, RequestHeadersCarryTheKeyAndTheAnthropicVersion) {
    const nimbo::ProviderHeaders anthropic = nimbo::provider_request_headers({"x-api-key", ""}, "k", "anthropic");
    ASSERT_EQ(anthropic.size(), 2u);
    EXPECT_EQ(anthropic.begin()->first, "anthropic-version");
    EXPECT_EQ(anthropic.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(anthropic.at("x-api-key"), "k");
    // An auth header left at its defaults yields Authorization with "Bearer ". The wire format is
    // compared by exact case, so "Anthropic" adds no version header.
    EXPECT_EQ(nimbo::provider_request_headers({}, "k", "Anthropic"),
              (nimbo::ProviderHeaders{{"Authorization", "Bearer k"}}));
    // An empty key does not remove the header; it is sent with the prefix alone.
    EXPECT_EQ(nimbo::provider_request_headers({}, "", "openai"),
              (nimbo::ProviderHeaders{{"Authorization", "Bearer "}}));
}

TEST(CloudProviderHelpers, HeaderFieldChecks) {
    EXPECT_EQ(nimbo::validate_auth_header_name("x-api-key"), "");
    EXPECT_EQ(nimbo::validate_auth_header_name(""), "Auth header name must not be empty");
    // The limit is 128 characters, so 129 is the shortest length that must fail.
    EXPECT_EQ(nimbo::validate_auth_header_name(std::string(129, 'a')),
              "Auth header name must be 128 characters or fewer");
    EXPECT_NE(nimbo::validate_auth_header_name("bad name"), "");
    EXPECT_EQ(nimbo::validate_auth_header_prefix(""), "");
    // A tab is allowed in a prefix, while a line feed and the DEL character are refused. A line
    // feed would end the header line and let the rest be read as another header.
    EXPECT_EQ(nimbo::validate_auth_header_prefix("Key\t"), "");
    EXPECT_NE(nimbo::validate_auth_header_prefix("Key\n"), "");
    EXPECT_NE(nimbo::validate_auth_header_prefix("\x7f"), "");
}
