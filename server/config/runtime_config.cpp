#include "server/config/runtime_config.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "server/backends/recipe_catalog.h"
#include "server/config/config_file.h"
#include "server/config/config_validation.h"
#include "server/config/settings_catalog.h"
#include "server/utils/byte_rate.h"
#include "server/utils/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

std::atomic<RuntimeConfig*> g_instance{nullptr};

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

const json* step_into(const json& root, std::initializer_list<std::string_view> path) {
    const json* node = &root;
    for (std::string_view key : path) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(std::string(key));
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

std::optional<int> parse_int_prefix(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<double> parse_double_prefix(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

const char* kDefaultOtlpEndpoint = "http://localhost:4318/v1/traces";

}  // namespace

RuntimeConfig::RuntimeConfig(json settings) : settings_(std::move(settings)) {
    if (!settings_.is_object()) throw std::invalid_argument("Settings document must be a JSON object");
    if (const auto it = settings_.find("broadcast"); it != settings_.end() && !it->is_boolean())
        throw std::invalid_argument("'broadcast' must be a boolean");
    settings_ = migrate_no_broadcast(std::move(settings_));
    for (const char* key : {"log_max_file_size_mb", "log_max_files", "log_file", "log_level"}) {
        if (const auto it = settings_.find(key); it != settings_.end()) validate_config_key(key, *it);
    }
    const auto ci = env_value("NIMBARI_CI_MODE");
    if (ci && (*ci == "1" || *ci == "true" || *ci == "True" || *ci == "TRUE")) {
        settings_["log_level"] = "debug";
        settings_["auto_check_model_updates"] = false;
    }
}

void RuntimeConfig::set_instance(RuntimeConfig* instance) { g_instance.store(instance); }
RuntimeConfig* RuntimeConfig::instance() { return g_instance.load(); }

json RuntimeConfig::snapshot() const {
    std::shared_lock lock(lock_);
    return settings_;
}

void RuntimeConfig::set_port_override(std::optional<int> value) {
    std::unique_lock lock(lock_);
    port_override_ = value;
}
void RuntimeConfig::set_host_override(std::optional<std::string> value) {
    std::unique_lock lock(lock_);
    host_override_ = std::move(value);
}
void RuntimeConfig::set_broadcast_override(std::optional<bool> value) {
    std::unique_lock lock(lock_);
    broadcast_override_ = value;
}
void RuntimeConfig::set_log_file_override(std::optional<std::string> value) {
    std::unique_lock lock(lock_);
    log_file_override_ = std::move(value);
}
void RuntimeConfig::set_log_max_size_override(std::optional<int> value) {
    std::unique_lock lock(lock_);
    log_size_override_ = value;
}
void RuntimeConfig::set_log_max_files_override(std::optional<int> value) {
    std::unique_lock lock(lock_);
    log_count_override_ = value;
}

// ---- typed-path lookups -------------------------------------------------

std::optional<json> RuntimeConfig::value_at(std::initializer_list<std::string_view> path) const {
    std::shared_lock lock(lock_);
    const json* node = step_into(settings_, path);
    if (node == nullptr) return std::nullopt;
    return *node;
}

bool RuntimeConfig::config_bool_at(std::initializer_list<std::string_view> path, bool fallback) const {
    const auto value = value_at(path);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

int RuntimeConfig::config_int_at(std::initializer_list<std::string_view> path, int fallback) const {
    const auto value = value_at(path);
    if (!value) return fallback;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto u = value->get<unsigned long long>();
            return u > static_cast<unsigned long long>(INT_MAX) ? fallback : static_cast<int>(u);
        }
        const auto v = value->get<long long>();
        return v < INT_MIN || v > INT_MAX ? fallback : static_cast<int>(v);
    }
    if (value->is_string()) return parse_int_prefix(value->get<std::string>()).value_or(fallback);
    return fallback;
}

double RuntimeConfig::config_double_at(std::initializer_list<std::string_view> path, double fallback) const {
    const auto value = value_at(path);
    if (!value) return fallback;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return parse_double_prefix(value->get<std::string>()).value_or(fallback);
    return fallback;
}

std::string RuntimeConfig::config_string_at(std::initializer_list<std::string_view> path,
                                            const std::string& fallback) const {
    const auto value = value_at(path);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

// ---- getters ------------------------------------------------------------

int RuntimeConfig::port() const {
    std::shared_lock lock(lock_);
    if (port_override_) return *port_override_;
    return settings_.at("port").get<int>();
}

std::string RuntimeConfig::host() const {
    std::shared_lock lock(lock_);
    if (host_override_) return *host_override_;
    return settings_.at("host").get<std::string>();
}

int RuntimeConfig::websocket_port() const {
    std::shared_lock lock(lock_);
    const json& value = settings_.at("websocket_port");
    if (value.is_string() && value.get<std::string>() == "auto") return 0;
    return value.get<int>();
}

bool RuntimeConfig::broadcast_unlocked() const {
    if (broadcast_override_) return *broadcast_override_;
    if (const auto it = settings_.find("broadcast"); it != settings_.end() && it->is_boolean()) return it->get<bool>();
    if (const auto it = settings_.find("no_broadcast"); it != settings_.end() && it->is_boolean())
        return !it->get<bool>();
    return true;
}

bool RuntimeConfig::broadcast() const {
    std::shared_lock lock(lock_);
    return broadcast_unlocked();
}

std::string RuntimeConfig::allowed_origins_unlocked() const {
    if (allowed_origins_override_) return *allowed_origins_override_;
    if (const auto env = env_value("NIMBARI_ALLOWED_ORIGINS")) return *env;
    if (const auto it = settings_.find("allowed_origins"); it != settings_.end() && it->is_string())
        return it->get<std::string>();
    return {};
}

std::string RuntimeConfig::allowed_origins() const {
    std::shared_lock lock(lock_);
    return allowed_origins_unlocked();
}

std::string RuntimeConfig::log_level() const {
    std::shared_lock lock(lock_);
    return settings_.at("log_level").get<std::string>();
}

std::string RuntimeConfig::log_settings() const {
    {
        std::shared_lock lock(lock_);
        if (log_file_override_) return *log_file_override_;
    }
    return config_string_at({"log_file"}, "auto");
}

int RuntimeConfig::log_max_file_size_mb() const {
    {
        std::shared_lock lock(lock_);
        if (log_size_override_) return *log_size_override_;
    }
    return config_int_at({"log_max_file_size_mb"}, 10);
}

int RuntimeConfig::log_max_files() const {
    {
        std::shared_lock lock(lock_);
        if (log_count_override_) return *log_count_override_;
    }
    return config_int_at({"log_max_files"}, 5);
}

#define NIMBO_REQUIRED_GETTER(type, name, key) \
    type RuntimeConfig::name() const {         \
        std::shared_lock lock(lock_);          \
        return settings_.at(key).get<type>();  \
    }

#define NIMBO_FALLBACK_GETTER(type, name, key, fallback)           \
    type RuntimeConfig::name() const {                             \
        std::shared_lock lock(lock_);                              \
        const auto it = settings_.find(key);                       \
        return it == settings_.end() ? fallback : it->get<type>(); \
    }

NIMBO_REQUIRED_GETTER(std::string, models_dir, "models_dir")
NIMBO_REQUIRED_GETTER(std::string, extra_models_dir, "extra_models_dir")
NIMBO_REQUIRED_GETTER(int, global_timeout, "global_timeout")
NIMBO_REQUIRED_GETTER(bool, offline, "offline")
NIMBO_REQUIRED_GETTER(bool, no_fetch_executables, "no_fetch_executables")
NIMBO_REQUIRED_GETTER(int, max_loaded_models, "max_loaded_models")
NIMBO_REQUIRED_GETTER(std::string, tessar_channel_raw, "tessar_channel")

NIMBO_FALLBACK_GETTER(std::string, default_model_source, "default_model_source", std::string("huggingface"))
NIMBO_FALLBACK_GETTER(bool, disable_model_filtering, "disable_model_filtering", false)
NIMBO_FALLBACK_GETTER(bool, enable_dgpu_gtt, "enable_dgpu_gtt", false)
NIMBO_FALLBACK_GETTER(bool, auto_check_model_updates, "auto_check_model_updates", true)
NIMBO_FALLBACK_GETTER(bool, auto_update_models, "auto_update_models", false)
NIMBO_FALLBACK_GETTER(bool, auto_evict, "auto_evict", false)
NIMBO_FALLBACK_GETTER(bool, inhibit_suspend, "inhibit_suspend", true)

#undef NIMBO_REQUIRED_GETTER
#undef NIMBO_FALLBACK_GETTER

double RuntimeConfig::auto_evict_threshold_pct() const {
    std::shared_lock lock(lock_);
    const auto it = settings_.find("auto_evict_threshold_pct");
    return it == settings_.end() ? 0.9 : it->get<double>();
}

std::string RuntimeConfig::backend_source() const {
    std::string value;
    if (const auto env = env_value("NIMBARI_BACKEND_SOURCE")) {
        value = *env;
    } else {
        value = config_string_at({"backend_source"}, "github");
    }
    if (is_valid_backend_source(value)) return value;
    LOG_WARNING("RuntimeConfig") << "Ignoring backend_source '" << value << "': expected 'github' or 'modelscope'";
    return "github";
}

int64_t RuntimeConfig::download_rate_limit_bytes_per_second() const {
    const auto value = value_at({"download_rate_limit"});
    if (!value || !value->is_string()) return 0;
    const int64_t rate = utils::parse_byte_rate(value->get<std::string>());
    if (rate < 0) {
        LOG_WARNING("RuntimeConfig") << "Invalid download_rate_limit value in config, treating as unlimited";
        return 0;
    }
    return rate;
}

json RuntimeConfig::model_catalogs() const {
    std::shared_lock lock(lock_);
    const auto it = settings_.find("model_catalogs");
    if (it == settings_.end() || !it->is_array()) return json::array();
    return *it;
}

std::string RuntimeConfig::tessar_channel(const std::string& recipe) const {
    const std::string configured = tessar_channel_raw();
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (def == nullptr || def->tessar_channels.empty()) return configured;
    for (const auto& channel : def->tessar_channels) {
        if (std::string_view(channel) == configured) return configured;
    }
    return std::string(def->tessar_channels.front());
}

std::string RuntimeConfig::tessar_install_method() const {
    if (const auto env = env_value("NIMBARI_TESSAR_INSTALL_METHOD")) return *env;
    return config_string_at({"tessar_install_method"}, "auto");
}

bool RuntimeConfig::telemetry_enabled() const { return config_bool_at({"telemetry", "enabled"}, false); }
bool RuntimeConfig::telemetry_hide_inputs() const { return config_bool_at({"telemetry", "hide_inputs"}, false); }
bool RuntimeConfig::telemetry_hide_outputs() const { return config_bool_at({"telemetry", "hide_outputs"}, false); }
bool RuntimeConfig::telemetry_hide_thinking() const { return config_bool_at({"telemetry", "hide_thinking"}, false); }
bool RuntimeConfig::telemetry_trust_incoming_trace_context() const {
    return config_bool_at({"telemetry", "trust_incoming_trace_context"}, false);
}
int RuntimeConfig::telemetry_max_attribute_length() const {
    return config_int_at({"telemetry", "max_attribute_length"}, 4096);
}
int RuntimeConfig::telemetry_max_queue_capacity() const {
    return config_int_at({"telemetry", "max_queue_capacity"}, 1000);
}
std::string RuntimeConfig::telemetry_otlp_endpoint() const {
    return config_string_at({"telemetry", "otlp", "endpoint"}, kDefaultOtlpEndpoint);
}
std::string RuntimeConfig::telemetry_otlp_protocol() const {
    return config_string_at({"telemetry", "otlp", "protocol"}, "http/protobuf");
}
int RuntimeConfig::telemetry_otlp_max_retries() const { return config_int_at({"telemetry", "otlp", "max_retries"}, 0); }
double RuntimeConfig::telemetry_otlp_retry_backoff_base_s() const {
    return config_double_at({"telemetry", "otlp", "retry_backoff_base_s"}, 5.0);
}
int RuntimeConfig::telemetry_otlp_send_batch_size() const {
    return config_int_at({"telemetry", "otlp", "send_batch_size"}, 100);
}
double RuntimeConfig::telemetry_otlp_batch_timeout_s() const {
    return config_double_at({"telemetry", "otlp", "batch_timeout_s"}, 1.0);
}

std::map<std::string, std::string> RuntimeConfig::telemetry_otlp_headers() const {
    std::map<std::string, std::string> headers;
    const auto value = value_at({"telemetry", "otlp", "headers"});
    if (!value || !value->is_object()) return headers;
    for (const auto& [name, v] : value->items()) {
        if (v.is_string()) headers[name] = v.get<std::string>();
    }
    return headers;
}

std::vector<std::string> RuntimeConfig::telemetry_otlp_semantics() const {
    std::vector<std::string> result;
    const auto value = value_at({"telemetry", "otlp", "semantics"});
    if (!value || !value->is_array()) return result;
    for (const auto& item : *value) {
        if (item.is_string()) result.push_back(item.get<std::string>());
    }
    return result;
}

std::vector<std::string> RuntimeConfig::telemetry_session_client_headers() const {
    const auto value = value_at({"telemetry", "session", "headers", "client"});
    return value ? read_string_list(*value) : std::vector<std::string>{};
}

std::vector<std::string> RuntimeConfig::telemetry_session_headers() const {
    const auto value = value_at({"telemetry", "session", "headers", "id"});
    return value ? read_string_list(*value) : std::vector<std::string>{};
}

// ---- recipe sections ----------------------------------------------------

bool RuntimeConfig::recipe_bool_option(const std::string& section, const std::string& key) const {
    std::shared_lock lock(lock_);
    const auto value = find_recipe_setting(settings_, section, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::string RuntimeConfig::recipe_string_option(const std::string& section, const std::string& key) const {
    std::shared_lock lock(lock_);
    const auto value = find_recipe_setting(settings_, section, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

json RuntimeConfig::recipe_option_defaults(const std::string& backend) const {
    std::shared_lock lock(lock_);
    json options = json::object();
    const std::string backend_args_key = backend + "_args";
    for (const backends::RecipeDef* recipe : backends::recipe_defs()) {
        const auto it = settings_.find(backends::recipe_section_key(*recipe));
        if (it == settings_.end() || !it->is_object()) continue;
        const json& section = *it;
        for (const auto& option : recipe->options) {
            const std::string name(option.name);
            if (ends_with(name, "_backend")) {
                if (const auto b = section.find("backend"); b != section.end()) {
                    options[name] = (b->is_string() && b->get<std::string>() == "auto") ? json("") : *b;
                }
            } else if (ends_with(name, "_args")) {
                const auto specific = section.find(backend_args_key);
                if (specific != section.end() && *specific != json("")) {
                    options[name] = *specific;
                } else if (const auto a = section.find("args"); a != section.end()) {
                    options[name] = *a;
                }
            } else if (ends_with(name, "_device")) {
                if (const auto d = section.find("device"); d != section.end()) options[name] = *d;
            } else if (const auto v = section.find(name); v != section.end()) {
                options[name] = *v;
            }
        }
    }
    if (const auto it = settings_.find("ctx_size"); it != settings_.end()) options["ctx_size"] = *it;
    return options;
}

// ---- free helpers -------------------------------------------------------

std::string canonical_recipe_name(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    return def == nullptr ? recipe : backends::recipe_section_key(*def);
}

std::string recipe_for_bin_key(const std::string& section) {
    const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section);
    return recipe == nullptr ? section : recipe->name;
}

bool is_recipe_config_key(std::string_view key) {
    for (const backends::RecipeDef* recipe : backends::recipe_defs()) {
        if (!std::string_view(recipe->executable).empty() && backends::recipe_section_key(*recipe) == key) return true;
    }
    return false;
}

bool is_valid_backend_source(std::string_view text) { return text == "github" || text == "modelscope"; }

std::optional<json> find_recipe_setting(const json& settings, const std::string& section, const std::string& key) {
    const auto it = settings.find(section);
    if (it == settings.end() || !it->is_object()) return std::nullopt;
    const auto v = it->find(key);
    if (v == it->end()) return std::nullopt;
    return *v;
}

std::vector<std::string> read_string_list(const json& value) {
    std::vector<std::string> result;
    if (value.is_string()) {
        if (!value.get<std::string>().empty()) result.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string() && !item.get<std::string>().empty()) result.push_back(item.get<std::string>());
        }
    }
    return result;
}

}  // namespace nimbo
