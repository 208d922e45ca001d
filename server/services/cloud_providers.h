#pragma once
// The cloud providers the user configured (the "cloud_providers" setting) and
// what requests to them need: base URL, API key, auth header, wire format
// and the plain-HTTP opt-in, with the free helpers that build a provider's
// URL, headers and scheme policy. The listing of a provider's models comes
// with the cloud backends; until then a registry lists none.

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_info.h"

namespace nimbo {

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

// The header that carries a provider's API key.
struct CloudAuthHeader {
    std::string name = "Authorization";
    std::string prefix = "Bearer ";
};

// Request headers in name order, names compared byte for byte.
using ProviderHeaders = std::map<std::string, std::string>;

class CloudProviderRegistry {
public:
    virtual ~CloudProviderRegistry() = default;

    // Replaces the providers with the entries of the setting's array, in
    // order: an entry needs string "name" and "base_url" (trailing '/'
    // removed, non-empty); an optional field of the wrong type or an invalid
    // value keeps its default. A value that is not an array leaves none.
    void load_from_config(const nlohmann::json& providers);

    // A copy of every configured provider, in the registry's order.
    virtual std::vector<CloudProvider> list() const;
    // The provider's model records (recipe "cloud", `cloud_provider` set);
    // none for an unknown provider, one without a key, or one reached over
    // plain HTTP with a key but without the insecure-HTTP opt-in. A listing
    // that fails may throw. This registry lists none yet.
    virtual std::vector<ModelInfo> provider_models(const std::string& provider) const;

    // Lookups of the first provider of the name; an unknown provider gives
    // "", {"Authorization", "Bearer "}, "openai" and false.
    std::string base_url(const std::string& provider) const;
    CloudAuthHeader auth_header(const std::string& provider) const;
    std::string wire_format(const std::string& provider) const;
    bool allow_insecure_http(const std::string& provider) const;
    // The key from the provider's environment variable (cloud_api_key_env_var);
    // "" when it is unset or empty.
    std::string api_key(const std::string& provider) const;

private:
    // Null when no provider has the name; the caller holds mutex_.
    const CloudProvider* find_locked(const std::string& provider) const;

    mutable std::shared_mutex mutex_;
    std::vector<CloudProvider> providers_;  // guarded by mutex_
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

// "" when the name is a valid HTTP header name of at most 128 bytes, else why not.
std::string validate_auth_header_name(const std::string& name);

// "" when the prefix has at most 128 bytes and no control byte but tab, else why not.
std::string validate_auth_header_prefix(const std::string& prefix);

// The HTTP client's scheme policy for a provider URL: 2 (HTTP and HTTPS)
// when the opt-in is set and the URL is plain HTTP, else 0 (HTTPS only).
int plain_http_mode(const std::string& url, bool allow_insecure_http);

// The base URL without trailing '/' followed by the path; a path that starts
// with the segment "/v1" loses it, since base URLs carry their version path.
std::string join_provider_url(const std::string& base_url, const std::string& path);

// The auth header (its prefix followed by the key, the prefix alone for an
// empty key) and, for the wire format "anthropic", "anthropic-version"
// "2023-06-01".
ProviderHeaders provider_request_headers(const CloudAuthHeader& auth, const std::string& api_key,
                                         const std::string& wire_format);

}  // namespace nimbo
