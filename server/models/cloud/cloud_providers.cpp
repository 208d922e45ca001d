#include "server/models/cloud/cloud_providers.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/models/cloud/cloud_discovery.h"
#include "server/utils/http/held_answers.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxHeaderTextBytes = 128;
constexpr std::size_t kMaxProviderNameBytes = 64;
const CloudProvider kDefaults{};

// A byte below 32 (but a tab, when allowed) or DEL: in a header value it ends the header or the request.
bool has_control_byte(std::string_view text, bool tab_allowed) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && !(tab_allowed && byte == '\t')) || byte == 127) return true;
    }
    return false;
}

// Says once per variable that its key is not used, never what it holds.
void warn_refused_env_key(const std::string& variable) {
    static std::mutex mutex;
    static std::set<std::string> warned;  // guarded by mutex
    const std::lock_guard lock(mutex);
    if (!warned.insert(variable).second) return;
    LOG_WARNING("CloudServer") << variable
                               << " holds control characters, which would break the request headers; its key is "
                                  "not used";
}

std::string env_key(const std::string& provider) {
    const std::string variable = cloud_api_key_env_var(provider);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) return "";
    if (!validate_api_key(value).empty()) {
        warn_refused_env_key(variable);
        return "";
    }
    return value;
}

void apply_options(CloudProvider& provider, const CloudProviderOptions& options) {
    if (options.allow_insecure_http) provider.allow_insecure_http = *options.allow_insecure_http;
    if (options.auth_header_name) provider.auth_header_name = *options.auth_header_name;
    if (options.auth_header_prefix) provider.auth_header_prefix = *options.auth_header_prefix;
    if (options.wire_format) provider.wire_format = *options.wire_format;
}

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

json CloudProviderRegistry::to_json() const {
    std::shared_lock lock(mutex_);
    json out = json::array();
    for (const CloudProvider& provider : providers_) {
        json entry = {{"name", provider.name},
                      {"base_url", provider.base_url},
                      {"allow_insecure_http", provider.allow_insecure_http}};
        if (provider.auth_header_name != kDefaults.auth_header_name)
            entry["auth_header_name"] = provider.auth_header_name;
        if (provider.auth_header_prefix != kDefaults.auth_header_prefix)
            entry["auth_header_prefix"] = provider.auth_header_prefix;
        if (provider.wire_format != kDefaults.wire_format) entry["wire_format"] = provider.wire_format;
        out.push_back(std::move(entry));
    }
    return out;
}

bool CloudProviderRegistry::upsert(const std::string& name, const std::string& base_url,
                                   const CloudProviderOptions& options) {
    std::unique_lock lock(mutex_);
    for (CloudProvider& provider : providers_) {
        if (provider.name != name) continue;
        CloudProvider changed = provider;
        apply_options(changed, options);
        changed.base_url = strip_trailing_slashes(base_url);
        if (changed == provider) return false;
        provider = std::move(changed);
        return true;
    }
    CloudProvider added;
    added.name = name;
    added.base_url = strip_trailing_slashes(base_url);
    apply_options(added, options);
    providers_.push_back(std::move(added));
    return true;
}

bool CloudProviderRegistry::remove(const std::string& name) {
    std::unique_lock lock(mutex_);
    for (auto it = providers_.begin(); it != providers_.end(); ++it) {
        if (it->name != name) continue;
        providers_.erase(it);
        keys_.erase(name);
        return true;
    }
    return false;
}

bool CloudProviderRegistry::has_provider(const std::string& name) const {
    std::shared_lock lock(mutex_);
    return find_locked(name) != nullptr;
}

std::optional<CloudProvider> CloudProviderRegistry::find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const CloudProvider* entry = find_locked(name);
    return entry ? std::optional<CloudProvider>(*entry) : std::nullopt;
}

bool CloudProviderRegistry::set_allow_insecure_http(const std::string& name, bool allow) {
    std::unique_lock lock(mutex_);
    for (CloudProvider& provider : providers_) {
        if (provider.name != name) continue;
        provider.allow_insecure_http = allow;
        return true;
    }
    return false;
}

CloudApiKeyStatus CloudProviderRegistry::api_key_status(const std::string& provider) const {
    CloudApiKeyStatus status;
    status.env_var_set = !env_key(provider).empty();
    std::shared_lock lock(mutex_);
    status.runtime_key_set = keys_.count(provider) > 0;
    return status;
}

bool CloudProviderRegistry::set_api_key(const std::string& provider, const std::string& key) {
    if (!env_key(provider).empty()) return false;
    std::unique_lock lock(mutex_);
    if (key.empty()) {
        keys_.erase(provider);
    } else {
        keys_[provider] = key;
    }
    return true;
}

bool CloudProviderRegistry::clear_api_key(const std::string& provider) {
    std::unique_lock lock(mutex_);
    return keys_.erase(provider) > 0;
}

CloudProviderRegistry::State CloudProviderRegistry::state() const {
    std::shared_lock lock(mutex_);
    return {providers_, keys_};
}

void CloudProviderRegistry::restore(State state) {
    std::unique_lock lock(mutex_);
    providers_ = std::move(state.providers);
    keys_ = std::move(state.keys);
}

std::vector<CloudProvider> CloudProviderRegistry::list() const {
    std::shared_lock lock(mutex_);
    return providers_;
}

std::vector<ModelInfo> CloudProviderRegistry::provider_models(const std::string& provider) const {
    const std::string key = api_key(provider);
    const std::optional<CloudProvider> entry = find(provider);
    if (key.empty() || !entry || entry->base_url.empty()) {
        LOG_INFO("CloudServer") << "Skipping cloud listing for '" << provider << "': no API key resolvable (set "
                                << cloud_api_key_env_var(provider) << " or POST /v1/cloud/auth)";
        return {};
    }
    if (is_plain_http_url(entry->base_url) && !entry->allow_insecure_http) {
        LOG_WARNING("CloudServer") << "Skipping cloud listing for '" << provider
                                   << "': http:// with API key requires allow_insecure_http=true";
        return {};
    }
    return discover_models(*entry, key);
}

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
    if (std::string from_env = env_key(provider); !from_env.empty()) return from_env;
    std::shared_lock lock(mutex_);
    const auto it = keys_.find(provider);
    return it == keys_.end() ? std::string() : it->second;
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
    return utils::to_lower(std::string_view(text).substr(0, prefix.size())) == prefix;
}

bool is_plain_http_url(const std::string& url) { return starts_with_ignore_case(url, "http://"); }

std::string strip_trailing_slashes(const std::string& url) {
    const auto end = url.find_last_not_of('/');
    return end == std::string::npos ? std::string() : url.substr(0, end + 1);
}

std::string validate_provider_name(const std::string& name) {
    if (name.empty()) return "Provider name is required";
    if (name.size() > kMaxProviderNameBytes) return "Provider name must be 64 characters or fewer";
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return "Provider name must match [a-z0-9_-]+ (lowercase, no spaces, slashes, or dots)";
    }
    return "";
}

std::string validate_provider_base_url(const std::string& url) {
    if (url.empty()) return "Base URL is required";
    if (url.find_first_of(" \t\n\v\f\r") != std::string::npos) return "Base URL must not contain whitespace";
    if (!starts_with_ignore_case(url, "https://") && !starts_with_ignore_case(url, "http://"))
        return "Base URL must start with https:// or http://";
    const size_t host = url.find("://") + 3;
    if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#')
        return "Base URL must include a host";
    // A key must never travel in the URL: user information is refused outright.
    const size_t authority_end = url.find_first_of("/?#", host);
    if (url.substr(host, authority_end == std::string::npos ? std::string::npos : authority_end - host).find('@') !=
        std::string::npos) {
        return "Base URL must not contain user information (user:password@); pass the key as api_key";
    }
    return "";
}

std::vector<std::string> cloud_provider_http_warnings(const std::string& base_url, bool key_configured) {
    std::vector<std::string> warnings;
    if (!is_plain_http_url(base_url)) return warnings;
    warnings.push_back("Base URL uses http://; traffic to this provider is not encrypted.");
    if (key_configured) {
        warnings.push_back(
            "An API key is configured for this http:// provider; Nimbari will send it as a Bearer token over "
            "plaintext HTTP.");
    }
    return warnings;
}

void attach_warnings(json& object, const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    std::string joined;
    for (const std::string& warning : warnings) {
        if (!joined.empty()) joined += " | ";
        joined += warning;
    }
    object["warnings"] = warnings;
    object["warning"] = joined;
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
    if (has_control_byte(prefix, true))
        return "Auth header prefix must not contain control characters (including carriage return or line feed)";
    return "";
}

std::string validate_api_key(const std::string& key) {
    if (has_control_byte(key, false))
        return "API key must not contain control characters (including carriage return or line feed)";
    return "";
}

int plain_http_mode(const std::string& url, bool allow_insecure_http) {
    return allow_insecure_http && is_plain_http_url(url) ? 2 : 0;
}

utils::HeldAnswerBudget& provider_answer_budget() {
    static utils::HeldAnswerBudget budget(kMaxTotalHeldProviderAnswerBytes);
    return budget;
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
