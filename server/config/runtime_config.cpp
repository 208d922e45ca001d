#include "server/config/runtime_config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#include "server/config/config_file.h"
#include "server/config/config_validation.h"
#include "server/config/settings_table.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/text/byte_rate.h"

namespace nimbo {

using nlohmann::json;

namespace {

std::atomic<RuntimeConfig*> g_instance{nullptr};

std::optional<std::string> env_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The node at a dotted key; null when a step is missing or not an object.
const json* step_into(const json& root, std::string_view key) {
    const json* node = &root;
    while (true) {
        const size_t dot = key.find('.');
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key.substr(0, dot));
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string_view::npos) return node;
        key.remove_prefix(dot + 1);
    }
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

// The lenient reading of a stored value: the value when it has the type,
// numbers also from the beginning of a string; nothing when unusable.
template <class T>
std::optional<T> lenient(const json& value);

template <>
std::optional<bool> lenient(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
}

template <>
std::optional<int> lenient(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
        return static_cast<int>(u);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<long long>();
        if (v < INT_MIN || v > INT_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_string()) return parse_int_prefix(value.get<std::string>());
    return std::nullopt;
}

template <>
std::optional<double> lenient(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_double_prefix(value.get<std::string>());
    return std::nullopt;
}

template <>
std::optional<std::string> lenient(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace

RuntimeConfig::RuntimeConfig(json settings) : settings_(std::move(settings)) {
    if (!settings_.is_object()) throw std::invalid_argument("Settings document must be a JSON object");
    if (const auto it = settings_.find("broadcast"); it != settings_.end() && !it->is_boolean())
        throw std::invalid_argument("'broadcast' must be a boolean");
    settings_ = migrate_no_broadcast(std::move(settings_));
    validate_loaded_settings(settings_);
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

void RuntimeConfig::set_override(const std::string& key, std::optional<json> value) {
    std::unique_lock lock(lock_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    if (value) {
        overrides_[key] = std::move(*value);
    } else {
        overrides_.erase(key);
    }
}

void RuntimeConfig::set_port_override(std::optional<int> value) { set_override("port", value); }
void RuntimeConfig::set_host_override(std::optional<std::string> value) { set_override("host", std::move(value)); }
void RuntimeConfig::set_broadcast_override(std::optional<bool> value) { set_override("broadcast", value); }
void RuntimeConfig::set_log_file_override(std::optional<std::string> value) {
    set_override("log_file", std::move(value));
}
void RuntimeConfig::set_log_max_size_override(std::optional<int> value) { set_override("log_max_file_size_mb", value); }
void RuntimeConfig::set_log_max_files_override(std::optional<int> value) { set_override("log_max_files", value); }

// ---- reading rows -------------------------------------------------------

template <class T>
T RuntimeConfig::read_unlocked(const SettingRow& row) const {
    if (const auto it = overrides_.find(row.key); it != overrides_.end()) return it->second.get<T>();
    const auto fallback = [&] { return row.default_value.get<T>(); };
    if (!row.env.empty()) {
        if (const auto env = env_value(row.env)) {
            if (row.type == SettingType::Boolean) {
                const std::optional<bool> flag = parse_env_flag(*env);
                return flag ? lenient<T>(json(*flag)).value_or(fallback()) : fallback();
            }
            return lenient<T>(json(*env)).value_or(fallback());
        }
    }
    switch (row.read) {
    case SettingRead::Required:
        return settings_.at(row.key).get<T>();
    case SettingRead::Present: {
        const auto it = settings_.find(row.key);
        return it == settings_.end() ? fallback() : it->get<T>();
    }
    case SettingRead::Lenient:
        break;
    }
    const json* node = step_into(settings_, row.key);
    if (node == nullptr) return fallback();
    return lenient<T>(*node).value_or(fallback());
}

// The set-request code reads the effective values under its own lock.
template bool RuntimeConfig::read_unlocked<bool>(const SettingRow&) const;
template std::string RuntimeConfig::read_unlocked<std::string>(const SettingRow&) const;

template <class T>
T RuntimeConfig::read(std::string_view key) const {
    const SettingRow& row = setting_row(key);
    std::shared_lock lock(lock_);
    return read_unlocked<T>(row);
}

template <class T>
T RuntimeConfig::read_kept(std::string_view key, std::atomic<uint64_t>& kept) const {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int>);
    const uint64_t word = kept.load(std::memory_order_acquire);
    if (word != 0 && word >> 32 == static_cast<uint32_t>(generation()))
        return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(word)));
    const SettingRow& row = setting_row(key);
    std::shared_lock lock(lock_);
    // The generation cannot move while the lock is held, so it dates the value read under it.
    const T value = read_unlocked<T>(row);
    if (row.env.empty()) {
        const uint64_t at = static_cast<uint32_t>(generation_.load(std::memory_order_acquire));
        kept.store(at << 32 | static_cast<uint32_t>(static_cast<int32_t>(value)), std::memory_order_release);
    }
    return value;
}

std::optional<json> RuntimeConfig::stored(std::string_view key) const {
    std::shared_lock lock(lock_);
    const json* node = step_into(settings_, key);
    if (node == nullptr) return std::nullopt;
    return *node;
}

// ---- getters ------------------------------------------------------------

int RuntimeConfig::port() const { return read<int>("port"); }
std::string RuntimeConfig::host() const { return read<std::string>("host"); }

int RuntimeConfig::websocket_port() const {
    std::shared_lock lock(lock_);
    const json& value = settings_.at("websocket_port");
    if (value.is_string() && value.get<std::string>() == "auto") return 0;
    return value.get<int>();
}

bool RuntimeConfig::broadcast() const { return read<bool>("broadcast"); }
std::string RuntimeConfig::allowed_origins() const { return read<std::string>("allowed_origins"); }
std::string RuntimeConfig::log_level() const { return read<std::string>("log_level"); }
std::string RuntimeConfig::log_settings() const { return read<std::string>("log_file"); }
int RuntimeConfig::log_max_file_size_mb() const { return read<int>("log_max_file_size_mb"); }
int RuntimeConfig::log_max_files() const { return read<int>("log_max_files"); }
std::string RuntimeConfig::models_dir() const { return read<std::string>("models_dir"); }
std::string RuntimeConfig::extra_models_dir() const { return read<std::string>("extra_models_dir"); }
std::string RuntimeConfig::default_model_source() const { return read<std::string>("default_model_source"); }
int RuntimeConfig::global_timeout() const { return read<int>("global_timeout"); }
int RuntimeConfig::max_realtime_audio_mb() const { return read<int>("max_realtime_audio_mb"); }
int RuntimeConfig::max_request_body_mb() const {
    return read_kept<int>("max_request_body_mb", kept_max_request_body_mb_);
}
bool RuntimeConfig::offline() const { return read<bool>("offline"); }
bool RuntimeConfig::no_fetch_executables() const { return read<bool>("no_fetch_executables"); }
std::string RuntimeConfig::release_api_base() const { return read<std::string>("release_api_base"); }
std::string RuntimeConfig::release_web_base() const { return read<std::string>("release_web_base"); }
std::string RuntimeConfig::backend_mirror_endpoint() const { return read<std::string>("backend_mirror_endpoint"); }
std::string RuntimeConfig::tessar_package_host() const { return read<std::string>("tessar_package_host"); }
std::string RuntimeConfig::web_search_provider() const { return read<std::string>("web_search_provider"); }
bool RuntimeConfig::allow_unverified_backend_downloads() const {
    return read<bool>("allow_unverified_backend_downloads");
}

bool RuntimeConfig::allow_backend_remote_code() const { return read<bool>("allow_backend_remote_code"); }
bool RuntimeConfig::disable_model_filtering() const { return read<bool>("disable_model_filtering"); }
bool RuntimeConfig::enable_dgpu_gtt() const { return read<bool>("enable_dgpu_gtt"); }
bool RuntimeConfig::auto_check_model_updates() const { return read<bool>("auto_check_model_updates"); }
bool RuntimeConfig::auto_update_models() const { return read<bool>("auto_update_models"); }
int RuntimeConfig::max_loaded_models() const { return read<int>("max_loaded_models"); }
bool RuntimeConfig::auto_evict() const { return read<bool>("auto_evict"); }
double RuntimeConfig::auto_evict_threshold_pct() const { return read<double>("auto_evict_threshold_pct"); }
bool RuntimeConfig::inhibit_suspend() const { return read_kept<bool>("inhibit_suspend", kept_inhibit_suspend_); }
std::string RuntimeConfig::tessar_channel_raw() const { return read<std::string>("tessar_channel"); }
std::string RuntimeConfig::tessar_install_method() const { return read<std::string>("tessar_install_method"); }

std::string RuntimeConfig::backend_source() const {
    const SettingRow& row = setting_row("backend_source");
    const std::string value = read<std::string>(row.key);
    if (is_valid_backend_source(value)) return value;
    LOG_WARNING("RuntimeConfig") << "Ignoring backend_source '" << value << "': expected 'github' or 'modelscope'";
    return row.default_value.get<std::string>();
}

int64_t RuntimeConfig::download_rate_limit_bytes_per_second() const {
    const auto value = stored("download_rate_limit");
    if (!value || !value->is_string()) return 0;
    const int64_t rate = utils::parse_byte_rate(value->get<std::string>());
    if (rate < 0) {
        LOG_WARNING("RuntimeConfig") << "Invalid download_rate_limit value in config, treating as unlimited";
        return 0;
    }
    return rate;
}

json RuntimeConfig::model_catalogs() const {
    const auto value = stored("model_catalogs");
    return value && value->is_array() ? *value : json::array();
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

bool RuntimeConfig::telemetry_enabled() const { return read_kept<bool>("telemetry.enabled", kept_telemetry_enabled_); }
bool RuntimeConfig::telemetry_hide_inputs() const { return read<bool>("telemetry.hide_inputs"); }
bool RuntimeConfig::telemetry_hide_outputs() const { return read<bool>("telemetry.hide_outputs"); }
bool RuntimeConfig::telemetry_hide_thinking() const { return read<bool>("telemetry.hide_thinking"); }
bool RuntimeConfig::telemetry_trust_incoming_trace_context() const {
    return read<bool>("telemetry.trust_incoming_trace_context");
}
int RuntimeConfig::telemetry_max_attribute_length() const { return read<int>("telemetry.max_attribute_length"); }
int RuntimeConfig::telemetry_max_queue_capacity() const { return read<int>("telemetry.max_queue_capacity"); }
std::string RuntimeConfig::telemetry_otlp_endpoint() const { return read<std::string>("telemetry.otlp.endpoint"); }
std::string RuntimeConfig::telemetry_otlp_protocol() const { return read<std::string>("telemetry.otlp.protocol"); }
int RuntimeConfig::telemetry_otlp_max_retries() const { return read<int>("telemetry.otlp.max_retries"); }
double RuntimeConfig::telemetry_otlp_retry_backoff_base_s() const {
    return read<double>("telemetry.otlp.retry_backoff_base_s");
}
int RuntimeConfig::telemetry_otlp_send_batch_size() const { return read<int>("telemetry.otlp.send_batch_size"); }
double RuntimeConfig::telemetry_otlp_batch_timeout_s() const { return read<double>("telemetry.otlp.batch_timeout_s"); }

std::map<std::string, std::string> RuntimeConfig::telemetry_otlp_headers() const {
    std::map<std::string, std::string> headers;
    const auto value = stored("telemetry.otlp.headers");
    if (!value || !value->is_object()) return headers;
    for (const auto& [name, v] : value->items()) {
        if (v.is_string()) headers[name] = v.get<std::string>();
    }
    return headers;
}

std::vector<std::string> RuntimeConfig::telemetry_otlp_semantics() const {
    std::vector<std::string> result;
    const auto value = stored("telemetry.otlp.semantics");
    if (!value || !value->is_array()) return result;
    for (const auto& item : *value) {
        if (item.is_string()) result.push_back(item.get<std::string>());
    }
    return result;
}

std::vector<std::string> RuntimeConfig::telemetry_session_client_headers() const {
    const auto value = stored("telemetry.session.headers.client");
    return value ? read_string_list(*value) : std::vector<std::string>{};
}

std::vector<std::string> RuntimeConfig::telemetry_session_headers() const {
    const auto value = stored("telemetry.session.headers.id");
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
            if (name.ends_with("_backend")) {
                if (const auto b = section.find("backend"); b != section.end()) {
                    options[name] = (b->is_string() && b->get<std::string>() == "auto") ? json("") : *b;
                }
            } else if (name.ends_with("_args")) {
                const auto specific = section.find(backend_args_key);
                if (specific != section.end() && *specific != json("")) {
                    options[name] = *specific;
                } else if (const auto a = section.find("args"); a != section.end()) {
                    options[name] = *a;
                }
            } else if (name.ends_with("_device")) {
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

std::optional<bool> parse_env_flag(const std::string& text) {
    for (const char* yes : {"1", "true", "True", "TRUE"})
        if (text == yes) return true;
    for (const char* no : {"0", "false", "False", "FALSE"})
        if (text == no) return false;
    return std::nullopt;
}

bool is_valid_backend_source(std::string_view text) {
    const auto& choices = setting_row("backend_source").choices.values;
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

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
