#include "server/services/cloud_providers.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbo {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxHeaderTextBytes = 128;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_header_name_byte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const json* member_of_type(const json& entry, const char* key, json::value_t type) {
    const auto it = entry.find(key);
    return it != entry.end() && it->type() == type ? &*it : nullptr;
}

// The entry as a provider; an empty name or base URL means none.
CloudProvider provider_from_entry(const json& entry) {
    CloudProvider provider;
    const json* name = member_of_type(entry, "name", json::value_t::string);
    const json* base_url = member_of_type(entry, "base_url", json::value_t::string);
    if (!name || !base_url) return provider;
    provider.name = name->get<std::string>();
    provider.base_url = strip_trailing_slashes(base_url->get<std::string>());
    if (const json* allow = member_of_type(entry, "allow_insecure_http", json::value_t::boolean)) {
        provider.allow_insecure_http = allow->get<bool>();
    }
    if (const json* header = member_of_type(entry, "auth_header_name", json::value_t::string);
        header && validate_auth_header_name(header->get<std::string>()).empty()) {
        provider.auth_header_name = header->get<std::string>();
    }
    if (const json* prefix = member_of_type(entry, "auth_header_prefix", json::value_t::string);
        prefix && validate_auth_header_prefix(prefix->get<std::string>()).empty()) {
        provider.auth_header_prefix = prefix->get<std::string>();
    }
    if (const json* format = member_of_type(entry, "wire_format", json::value_t::string);
        format && (*format == "openai" || *format == "anthropic")) {
        provider.wire_format = format->get<std::string>();
    }
    return provider;
}

}  // namespace

void CloudProviderRegistry::load_from_config(const json& providers) {
    std::vector<CloudProvider> loaded;
    if (providers.is_array()) {
        for (const json& entry : providers) {
            if (!entry.is_object()) continue;
            CloudProvider provider = provider_from_entry(entry);
            if (!provider.name.empty() && !provider.base_url.empty()) loaded.push_back(std::move(provider));
        }
    }
    std::unique_lock lock(mutex_);
    providers_ = std::move(loaded);
}

std::vector<CloudProvider> CloudProviderRegistry::list() const {
    std::shared_lock lock(mutex_);
    return providers_;
}

std::vector<ModelInfo> CloudProviderRegistry::provider_models(const std::string&) const { return {}; }

const CloudProvider* CloudProviderRegistry::find_locked(const std::string& provider) const {
    for (const CloudProvider& entry : providers_) {
        if (entry.name == provider) return &entry;
    }
    return nullptr;
}

std::string CloudProviderRegistry::base_url(const std::string& provider) const {
    std::shared_lock lock(mutex_);
    const CloudProvider* entry = find_locked(provider);
    return entry ? entry->base_url : std::string();
}

CloudAuthHeader CloudProviderRegistry::auth_header(const std::string& provider) const {
    std::shared_lock lock(mutex_);
    const CloudProvider* entry = find_locked(provider);
    if (!entry) return {};
    return {entry->auth_header_name, entry->auth_header_prefix};
}

std::string CloudProviderRegistry::wire_format(const std::string& provider) const {
    std::shared_lock lock(mutex_);
    const CloudProvider* entry = find_locked(provider);
    return entry ? entry->wire_format : std::string("openai");
}

bool CloudProviderRegistry::allow_insecure_http(const std::string& provider) const {
    std::shared_lock lock(mutex_);
    const CloudProvider* entry = find_locked(provider);
    return entry && entry->allow_insecure_http;
}

std::string CloudProviderRegistry::api_key(const std::string& provider) const {
    const char* value = std::getenv(cloud_api_key_env_var(provider).c_str());
    return value ? std::string(value) : std::string();
}

std::vector<ModelInfo> discover_provider_models(const CloudProviderRegistry* registry, const std::string& provider) {
    if (!registry) return {};
    return registry->provider_models(provider);
}

std::vector<std::string> cloud_provider_names(const CloudProviderRegistry* registry) {
    std::vector<std::string> names;
    if (!registry) return names;
    for (const CloudProvider& provider : registry->list()) names.push_back(provider.name);
    return names;
}

std::string cloud_api_key_env_var(const std::string& provider) {
    std::string name = "NIMBARI_";
    for (const char c : provider) name += ascii_upper(c);
    return name + "_API_KEY";
}

bool starts_with_ignore_case(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

bool is_plain_http_url(const std::string& url) { return starts_with_ignore_case(url, "http://"); }

std::string strip_trailing_slashes(const std::string& url) {
    const auto end = url.find_last_not_of('/');
    return end == std::string::npos ? std::string() : url.substr(0, end + 1);
}

std::string validate_auth_header_name(const std::string& name) {
    if (name.empty()) return "Auth header name must not be empty";
    if (name.size() > kMaxHeaderTextBytes) return "Auth header name must be 128 characters or fewer";
    for (const char c : name) {
        if (!is_header_name_byte(c)) {
            return "Auth header name must be a valid HTTP header name (letters, digits, and !#$%&'*+-.^_`|~)";
        }
    }
    return "";
}

std::string validate_auth_header_prefix(const std::string& prefix) {
    if (prefix.size() > kMaxHeaderTextBytes) return "Auth header prefix must be 128 characters or fewer";
    for (const char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != '\t') || byte == 127) {
            return "Auth header prefix must not contain control characters (including carriage return or line feed)";
        }
    }
    return "";
}

int plain_http_mode(const std::string& url, bool allow_insecure_http) {
    return allow_insecure_http && is_plain_http_url(url) ? 2 : 0;
}

std::string join_provider_url(const std::string& base_url, const std::string& path) {
    std::string_view rest = path;
    if (rest.substr(0, 3) == "/v1" && (rest.size() == 3 || rest[3] == '/')) rest.remove_prefix(3);
    return strip_trailing_slashes(base_url) + std::string(rest);
}

ProviderHeaders provider_request_headers(const CloudAuthHeader& auth, const std::string& api_key,
                                         const std::string& wire_format) {
    ProviderHeaders headers = {{auth.name, auth.prefix + api_key}};
    if (wire_format == "anthropic") headers["anthropic-version"] = "2023-06-01";
    return headers;
}

}  // namespace nimbo
