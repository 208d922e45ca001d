/*
 * Exercises the cloud provider registry and the free functions around it. Providers enter through
 * load_from_config or upsert and are read back through list, lookups by name and to_json, while
 * API keys come from the environment or set_api_key. The helper tests cover URL joining, request
 * headers, validation and warnings. Environment variables belong to the whole process, so the
 * tests that set one unset it both before and after use.
 */
#include "server/models/cloud/cloud_providers.h"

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
    registry->load_from_config(json::parse(setting));
    return registry;
}

}  // namespace

TEST(CloudProviderRegistry, LoadsTheSettingsEntriesInOrderAndDropsTheUnusableOnes) {
    // Trailing slashes are trimmed before the URL is judged, so "///" ends up empty and its entry
    // is dropped like the one with no URL. A bad entry doesn't stop the load: "b" follows a plain
    // string and is still kept.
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
    // The initializer order is name, base URL, insecure flag, header name, prefix, wire format.
    EXPECT_EQ(providers[1], (CloudProvider{"b", "http://127.0.0.1:9/v1", true, "x-api-key", "", "anthropic"}));
}

TEST(CloudProviderRegistry, AnOptionalFieldOfTheWrongTypeOrValueKeepsItsDefault) {
    // Four optional fields fail here, yet the provider itself survives: a string instead of a
    // boolean, a wire format in the wrong case, an empty header name, and a prefix with line
    // breaks. The JSON parser turns \r\n into real control characters, which could split a header.
    const auto registry = loaded(R"([{"name": "p", "base_url": "https://p", "allow_insecure_http": "true",
        "wire_format": "Anthropic", "auth_header_name": "", "auth_header_prefix": "Bearer\r\n"}])");
    EXPECT_EQ(registry->list().at(0), (CloudProvider{"p", "https://p"}));
}

TEST(CloudProviderRegistry, ASettingThatIsNoArrayLeavesNoProviders) {
    auto registry = loaded(R"([{"name": "p", "base_url": "https://p"}])");
    // A load replaces the earlier list even when the new setting is unusable, so the "p" loaded
    // before is gone.
    registry->load_from_config(json::parse(R"({"name": "p", "base_url": "https://p"})"));
    EXPECT_TRUE(registry->list().empty());
}

TEST(CloudProviderRegistry, LookupsOfAnUnknownProviderGiveTheDefaults) {
    // The options set for "p" all differ from the defaults, so a lookup that wrongly matched "P"
    // to it would show up below. Names are compared with case.
    const auto registry = loaded(R"([{"name": "p", "base_url": "http://p", "allow_insecure_http": true,
        "wire_format": "anthropic", "auth_header_name": "x-api-key", "auth_header_prefix": "Key "}])");
    EXPECT_EQ(registry->base_url("p"), "http://p");
    EXPECT_EQ(registry->wire_format("p"), "anthropic");
    EXPECT_TRUE(registry->allow_insecure_http("p"));
    EXPECT_EQ(registry->auth_header("p").name, "x-api-key");
    EXPECT_EQ(registry->auth_header("p").prefix, "Key ");

    // A base URL has no default, so an unknown provider yields an empty string.
    EXPECT_EQ(registry->base_url("P"), "");
    EXPECT_EQ(registry->wire_format("P"), "openai");
    EXPECT_FALSE(registry->allow_insecure_http("P"));
    EXPECT_EQ(registry->auth_header("P").name, "Authorization");
    EXPECT_EQ(registry->auth_header("P").prefix, "Bearer ");
}

TEST(CloudProviderRegistry, TheApiKeyComesFromTheProvidersEnvironmentVariable) {
    // Letters are upper-cased, while the hyphen, underscore and digit stay as they are.
    EXPECT_EQ(nimbo::cloud_api_key_env_var("my-cloud_2"), "NIMBARI_MY-CLOUD_2_API_KEY");
    const auto registry = loaded(R"([{"name": "keytest", "base_url": "https://k"}])");
    ::unsetenv("NIMBARI_KEYTEST_API_KEY");
    // The registry was built before the variable changes below, and later calls see them, so the
    // environment is read at lookup and not at load.
    EXPECT_EQ(registry->api_key("keytest"), "");
    ::setenv("NIMBARI_KEYTEST_API_KEY", "", 1);
    // A variable set to an empty value gives the same result as an unset one.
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
    // One slash is missing, so the prefix does not match.
    EXPECT_FALSE(nimbo::is_plain_http_url("http:/"));
    // The result is 2 when the URL is plain HTTP and the flag is true. The flag alone changes
    // nothing for https.
    EXPECT_EQ(nimbo::plain_http_mode("HTTP://h", true), 2);
    EXPECT_EQ(nimbo::plain_http_mode("http://h", false), 0);
    EXPECT_EQ(nimbo::plain_http_mode("https://h", true), 0);
}

TEST(CloudProviderHelpers, RequestHeadersCarryTheKeyAndTheAnthropicVersion) {
    // The version header depends on the exact wire format "anthropic"; the capitalized spelling
    // below gets the authorization header alone.
    const nimbo::ProviderHeaders anthropic = nimbo::provider_request_headers({"x-api-key", ""}, "k", "anthropic");
    ASSERT_EQ(anthropic.size(), 2u);
    EXPECT_EQ(anthropic.begin()->first, "anthropic-version");
    EXPECT_EQ(anthropic.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(anthropic.at("x-api-key"), "k");
    EXPECT_EQ(nimbo::provider_request_headers({}, "k", "Anthropic"),
              (nimbo::ProviderHeaders{{"Authorization", "Bearer k"}}));
    // An empty key still produces the header, holding just the prefix. The space belongs to the
    // prefix, since no separator is added.
    EXPECT_EQ(nimbo::provider_request_headers({}, "", "openai"),
              (nimbo::ProviderHeaders{{"Authorization", "Bearer "}}));
}

TEST(CloudProviderHelpers, HeaderFieldChecks) {
    EXPECT_EQ(nimbo::validate_auth_header_name("x-api-key"), "");
    EXPECT_EQ(nimbo::validate_auth_header_name(""), "Auth header name must not be empty");
    EXPECT_EQ(nimbo::validate_auth_header_name(std::string(129, 'a')),
              "Auth header name must be 128 characters or fewer");
    EXPECT_NE(nimbo::validate_auth_header_name("bad name"), "");
    EXPECT_EQ(nimbo::validate_auth_header_prefix(""), "");
    // A tab is accepted, but a newline, which would end the header line, and the DEL character are
    // refused.
    EXPECT_EQ(nimbo::validate_auth_header_prefix("Key\t"), "");
    EXPECT_NE(nimbo::validate_auth_header_prefix("Key\n"), "");
    EXPECT_NE(nimbo::validate_auth_header_prefix("\x7f"), "");
}

TEST(CloudProviderRegistry, UpsertChangesOnlyWhatTheOptionsNameAndToJsonWritesNoDefaultsOrKeys) {
    CloudProviderRegistry registry;
    EXPECT_TRUE(registry.upsert("acme", "https://a/v1/", {}));
    // The return value tells whether anything changed. The slash was trimmed on the first call, so
    // the same URL without it is no change.
    EXPECT_FALSE(registry.upsert("acme", "https://a/v1", {}));
    // An empty prefix is a given option, not an absent one, so it replaces the default and is
    // written out by to_json below.
    EXPECT_TRUE(registry.upsert("acme", "https://a/v1", {.auth_header_prefix = ""}));
    EXPECT_TRUE(registry.upsert("zeta", "https://z", {.allow_insecure_http = true, .wire_format = "anthropic"}));
    // A later install without options keeps the stored ones.
    EXPECT_TRUE(registry.upsert("zeta", "https://z2", {}));
    // Asserted because the search for the secret below would prove nothing if no key had been
    // stored.
    ASSERT_TRUE(registry.set_api_key("acme", "sk-secret"));
    // allow_insecure_http is written even when false, whereas the wire format and header fields
    // are left out while they hold their defaults.
    EXPECT_EQ(registry.to_json(), json::parse(R"([
        {"name": "acme", "base_url": "https://a/v1", "allow_insecure_http": false, "auth_header_prefix": ""},
        {"name": "zeta", "base_url": "https://z2", "allow_insecure_http": true, "wire_format": "anthropic"}])"));
    EXPECT_EQ(registry.to_json().dump().find("sk-secret"), std::string::npos);
}

TEST(CloudProviderRegistry, StoredKeysYieldToTheEnvironmentAndGoWithTheProvider) {
    CloudProviderRegistry registry;
    registry.upsert("keyed", "https://k", {});
    ::unsetenv("NIMBARI_KEYED_API_KEY");
    EXPECT_TRUE(registry.set_api_key("keyed", "first"));
    EXPECT_TRUE(registry.set_api_key("keyed", "second"));
    EXPECT_EQ(registry.api_key("keyed"), "second");
    ::setenv("NIMBARI_KEYED_API_KEY", "from-env", 1);
    // While the variable is set, a new key is refused and the stored one is left alone, which is
    // why "second" and not "third" returns once the variable is gone.
    EXPECT_FALSE(registry.set_api_key("keyed", "third"));
    EXPECT_EQ(registry.api_key("keyed"), "from-env");
    EXPECT_TRUE(registry.api_key_status("keyed").env_var_set);
    ::unsetenv("NIMBARI_KEYED_API_KEY");
    EXPECT_EQ(registry.api_key("keyed"), "second");

    EXPECT_FALSE(registry.remove("other"));
    EXPECT_TRUE(registry.remove("keyed"));
    // Removing the provider also discards its stored key, so clear_api_key then has nothing to
    // clear and returns false.
    EXPECT_FALSE(registry.api_key_status("keyed").runtime_key_set);
    EXPECT_FALSE(registry.clear_api_key("keyed"));
}

TEST(CloudProviderHelpers, ProviderNameAndBaseUrlChecks) {
    const struct {
        const char* url;
        const char* message;
    } urls[] = {
        {"https://api.example/v1", ""},
        {"HTTPS://api.example", ""},
        {"http://127.0.0.1:8080/v1", ""},
        {"", "Base URL is required"},
        {"ftp://x y", "Base URL must not contain whitespace"},
        {"ftp://x", "Base URL must start with https:// or http://"},
        {"http://", "Base URL must include a host"},
        {"https:///v1", "Base URL must include a host"},
        // A key in the URL would travel in every request line and log of the provider.
        {"https://user:pw@api.example/v1",
         "Base URL must not contain user information (user:password@); pass the key as api_key"},
        {"https://token@api.example",
         "Base URL must not contain user information (user:password@); pass the key as api_key"},
        {"https://api.example/v1?to=a@b", ""},
    };
    for (const auto& c : urls) EXPECT_EQ(nimbo::validate_provider_base_url(c.url), c.message) << c.url;

    EXPECT_EQ(nimbo::validate_provider_name("a"), "");
    EXPECT_EQ(nimbo::validate_provider_name("my_cloud-2"), "");
    // 64 characters is the longest accepted name, and 65 the first refused.
    EXPECT_EQ(nimbo::validate_provider_name(std::string(64, 'x')), "");
    EXPECT_EQ(nimbo::validate_provider_name(std::string(65, 'x')), "Provider name must be 64 characters or fewer");
    EXPECT_EQ(nimbo::validate_provider_name("my.cloud"),
              "Provider name must match [a-z0-9_-]+ (lowercase, no spaces, slashes, or dots)");
    EXPECT_NE(nimbo::validate_provider_name("MyCloud"), "");
}

TEST(CloudProviderHelpers, PlainHttpWarnings) {
    EXPECT_TRUE(nimbo::cloud_provider_http_warnings("https://h", true).empty());
    // Plain HTTP alone gives one warning; a configured key adds the second, seen below. With https
    // a key gives none.
    EXPECT_EQ(nimbo::cloud_provider_http_warnings("HTTP://h", false).size(), 1u);
    json body = json::object();
    // An empty list leaves the body untouched, without empty warning fields.
    nimbo::attach_warnings(body, {});
    EXPECT_EQ(body, json::object());
    nimbo::attach_warnings(body, nimbo::cloud_provider_http_warnings("http://h", true));
    // The single string joins the messages with " | ", while the "warnings" field keeps them as
    // two entries.
    EXPECT_EQ(body["warning"],
              "Base URL uses http://; traffic to this provider is not encrypted. | An API key is configured for this "
              "http:// provider; Nimbari will send it as a Bearer token over plaintext HTTP.");
    EXPECT_EQ(body["warnings"].size(), 2u);
}
