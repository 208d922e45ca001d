#pragma once
// The cloud providers the user configured (the "cloud_providers" setting) and
// what requests to them need: base URL, API key, auth header, wire format
// and the plain-HTTP opt-in, with the free helpers that build a provider's
// URL, headers and scheme policy. API keys set at run time live in memory
// only; a provider's environment variable always takes precedence.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"

namespace nimbo {

namespace utils {
class HeldAnswerBudget;
}  // namespace utils

// One configured cloud provider.
struct CloudProvider {
    std::string name{};
    std::string base_url{};  // without trailing '/'
    bool allow_insecure_http = false;
    std::string auth_header_name = "Authorization";
    std::string auth_header_prefix = "Bearer ";  // put in front of the key, blank included
    std::string wire_format = "openai";          // "openai" or "anthropic"

    bool operator==(const CloudProvider&) const = default;
};

// The optional settings of an install; an absent one keeps the provider's value.
struct CloudProviderOptions {
    std::optional<bool> allow_insecure_http{};
    std::optional<std::string> auth_header_name{};
    std::optional<std::string> auth_header_prefix{};
    std::optional<std::string> wire_format{};
};

// Which keys a provider has: its environment variable (set and not empty), a stored one.
struct CloudApiKeyStatus {
    bool env_var_set = false;
    bool runtime_key_set = false;
};

// The header that carries a provider's API key.
struct CloudAuthHeader {
    std::string name = "Authorization";
    std::string prefix = "Bearer ";
};

// Request headers in name order, names compared byte for byte.
using ProviderHeaders = std::map<std::string, std::string>;

class CloudProviderRegistry {
public:
    // Everything the registry holds, for putting a change back.
    struct State {
        std::vector<CloudProvider> providers{};
        std::unordered_map<std::string, std::string> keys{};
    };

    virtual ~CloudProviderRegistry() = default;

    // Replaces the providers with the entries of the setting's array, in
    // order: an entry needs string "name" and "base_url" (trailing '/'
    // removed, non-empty); an optional field of the wrong type or an invalid
    // value keeps its default. A value that is not an array leaves none.
    // Stored keys stay.
    void load_from_config(const nlohmann::json& providers);
    // The setting's array: name, base_url, allow_insecure_http, and the other
    // fields only when they differ from their defaults. Never a key.
    nlohmann::json to_json() const;

    // Creates the provider (appended) or changes the first of the name; true
    // when anything changed.
    bool upsert(const std::string& name, const std::string& base_url, const CloudProviderOptions& options);
    // Drops the first provider of the name and its stored key; false (and
    // nothing changed) when none has the name.
    bool remove(const std::string& name);
    bool has_provider(const std::string& name) const;
    // The first provider of the name.
    std::optional<CloudProvider> find(const std::string& name) const;
    // False when no provider has the name.
    bool set_allow_insecure_http(const std::string& name, bool allow);

    // A copy of every configured provider, in the registry's order.
    virtual std::vector<CloudProvider> list() const;
    // The provider's model records (recipe "cloud", `cloud_provider` set),
    // listed by the provider itself; none for an unknown provider, one
    // without a key, or one reached over plain HTTP without the opt-in.
    virtual std::vector<ModelInfo> provider_models(const std::string& provider) const;

    // Lookups of the first provider of the name; an unknown provider gives
    // "", {"Authorization", "Bearer "}, "openai" and false.
    std::string base_url(const std::string& provider) const;
    CloudAuthHeader auth_header(const std::string& provider) const;
    std::string wire_format(const std::string& provider) const;
    bool allow_insecure_http(const std::string& provider) const;
    // The key from the provider's environment variable (cloud_api_key_env_var)
    // when it is set, not empty and passes validate_api_key (a key that fails
    // is logged once, by the variable's name, and counts as unset), else the
    // stored one, else "".
    std::string api_key(const std::string& provider) const;
    CloudApiKeyStatus api_key_status(const std::string& provider) const;
    // Stores the key in memory (an empty one erases it); false, storing
    // nothing, while the environment variable supplies a key.
    bool set_api_key(const std::string& provider, const std::string& key);
    // True when a stored key was erased.
    bool clear_api_key(const std::string& provider);

    State state() const;
    void restore(State state);

private:
    // Null when no provider has the name; the caller holds mutex_.
    const CloudProvider* find_locked(const std::string& provider) const;

    mutable std::shared_mutex mutex_;
    std::vector<CloudProvider> providers_;               // guarded by mutex_
    std::unordered_map<std::string, std::string> keys_;  // guarded by mutex_
};

// The provider's model records through the registry; none when it is null.
std::vector<ModelInfo> discover_provider_models(const CloudProviderRegistry* registry, const std::string& provider);

// The names of the registry's providers in its order; none when it is null.
std::vector<std::string> cloud_provider_names(const CloudProviderRegistry* registry);

// "NIMBARI_" + the name with a-z upper-cased + "_API_KEY".
std::string cloud_api_key_env_var(const std::string& provider);

// True when the text, lower-cased, begins with the prefix as given.
bool starts_with_ignore_case(const std::string& text, const std::string& prefix);

// True when the URL begins with "http://", in any letter case.
bool is_plain_http_url(const std::string& url);

std::string strip_trailing_slashes(const std::string& url);

// "" when the name is 1 to 64 bytes of a-z, 0-9, '_' and '-', else why not.
std::string validate_provider_name(const std::string& name);

// "" when the URL has no white space, an http:// or https:// scheme (any
// case), a host, and no user information before the host; else why not.
std::string validate_provider_base_url(const std::string& url);

// For an http:// base URL: that traffic is not encrypted and, when a key is
// configured, that the key travels in plain text. None otherwise.
std::vector<std::string> cloud_provider_http_warnings(const std::string& base_url, bool key_configured);

// Adds "warnings" (the list) and "warning" (joined by " | ") when there are any.
void attach_warnings(nlohmann::json& object, const std::vector<std::string>& warnings);

// "" when the name is a valid HTTP header name of at most 128 bytes, else why not.
std::string validate_auth_header_name(const std::string& name);

// "" when the prefix has at most 128 bytes and no control byte but tab, else why not.
std::string validate_auth_header_prefix(const std::string& prefix);

// "" when the key has no control byte (tab, CR, LF and NUL included), else why
// not: it goes into a request header after the prefix.
std::string validate_api_key(const std::string& key);

// The HTTP client's scheme policy for a provider URL: 2 (HTTP and HTTPS)
// when the opt-in is set and the URL is plain HTTP, else 0 (HTTPS only).
int plain_http_mode(const std::string& url, bool allow_insecure_http);

// The base URL without trailing '/' followed by the path; a path that starts
// with the segment "/v1" loses it, since base URLs carry their version path.
std::string join_provider_url(const std::string& base_url, const std::string& path);

// The most of a provider's answer that is held whole (a reply, an error body,
// a model list, a stream that is no event stream): a longer one is refused as
// too large, so a broken or hostile provider cannot fill the memory.
inline constexpr size_t kMaxProviderAnswerBytes = size_t{64} << 20;
// What every provider answer held whole holds together: twice one answer's
// bound, so one answer at its bound never has another refused.
inline constexpr size_t kMaxTotalHeldProviderAnswerBytes = 2 * kMaxProviderAnswerBytes;
// The process's budget of kMaxTotalHeldProviderAnswerBytes, which every
// door that holds a provider's answer whole takes from.
utils::HeldAnswerBudget& provider_answer_budget();

// The auth header (its prefix followed by the key, the prefix alone for an
// empty key) and, for the wire format "anthropic", "anthropic-version"
// "2023-06-01".
ProviderHeaders provider_request_headers(const CloudAuthHeader& auth, const std::string& api_key,
                                         const std::string& wire_format);

}  // namespace nimbo
