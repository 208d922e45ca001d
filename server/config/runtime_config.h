#pragma once
// The one shared settings object: the effective settings document, the
// command-line overrides kept in memory only, and typed getters.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo {

class RuntimeConfig {
public:
    using ChangedCallback = std::function<void(const nlohmann::json& changed)>;
    using CommitCallback = std::function<void(const nlohmann::json& updated)>;

    explicit RuntimeConfig(nlohmann::json settings);

    static void set_instance(RuntimeConfig* instance);
    static RuntimeConfig* instance();

    nlohmann::json snapshot() const;

    void set_port_override(std::optional<int> value);
    void set_host_override(std::optional<std::string> value);
    void set_broadcast_override(std::optional<bool> value);
    void set_log_file_override(std::optional<std::string> value);
    void set_log_max_size_override(std::optional<int> value);
    void set_log_max_files_override(std::optional<int> value);

    int port() const;
    std::string host() const;
    int websocket_port() const;
    bool broadcast() const;
    std::string allowed_origins() const;
    std::string log_level() const;
    std::string log_settings() const;
    int log_max_file_size_mb() const;
    int log_max_files() const;
    std::string models_dir() const;
    std::string extra_models_dir() const;
    std::string default_model_source() const;
    std::string backend_source() const;
    int64_t download_rate_limit_bytes_per_second() const;
    int global_timeout() const;
    bool offline() const;
    bool no_fetch_executables() const;
    bool disable_model_filtering() const;
    bool enable_dgpu_gtt() const;
    bool auto_check_model_updates() const;
    bool auto_update_models() const;
    int max_loaded_models() const;
    bool auto_evict() const;
    double auto_evict_threshold_pct() const;
    bool inhibit_suspend() const;
    nlohmann::json model_catalogs() const;
    std::string tessar_channel_raw() const;
    std::string tessar_channel(const std::string& recipe) const;
    std::string tessar_install_method() const;

    bool telemetry_enabled() const;
    bool telemetry_hide_inputs() const;
    bool telemetry_hide_outputs() const;
    bool telemetry_hide_thinking() const;
    bool telemetry_trust_incoming_trace_context() const;
    int telemetry_max_attribute_length() const;
    int telemetry_max_queue_capacity() const;
    std::string telemetry_otlp_endpoint() const;
    std::string telemetry_otlp_protocol() const;
    int telemetry_otlp_max_retries() const;
    double telemetry_otlp_retry_backoff_base_s() const;
    int telemetry_otlp_send_batch_size() const;
    double telemetry_otlp_batch_timeout_s() const;
    std::map<std::string, std::string> telemetry_otlp_headers() const;
    std::vector<std::string> telemetry_otlp_semantics() const;
    std::vector<std::string> telemetry_session_client_headers() const;
    std::vector<std::string> telemetry_session_headers() const;

    bool recipe_bool_option(const std::string& section, const std::string& key) const;
    std::string recipe_string_option(const std::string& section, const std::string& key) const;
    nlohmann::json recipe_option_defaults(const std::string& backend) const;

    // Normalises, validates and merges a live set request; calls `on_changed`
    // with what really changed and then `on_commit` with every normalised key.
    // All or nothing: when either callback throws, the settings and overrides
    // go back to what they were, `on_changed` is called once more with the
    // restored values of the changed keys (its failures there are logged) and
    // the error reaches the caller. Set requests run one at a time.
    nlohmann::json apply_set_request(const nlohmann::json& request, const ChangedCallback& on_changed,
                                     const CommitCallback& on_commit = {});

    // Caller holds the lock exclusively.
    void merge_changes(const nlohmann::json& changes, nlohmann::json& changed);

private:
    std::optional<nlohmann::json> value_at(std::initializer_list<std::string_view> path) const;
    bool config_bool_at(std::initializer_list<std::string_view> path, bool fallback) const;
    int config_int_at(std::initializer_list<std::string_view> path, int fallback) const;
    double config_double_at(std::initializer_list<std::string_view> path, double fallback) const;
    std::string config_string_at(std::initializer_list<std::string_view> path, const std::string& fallback) const;
    bool broadcast_unlocked() const;
    std::string allowed_origins_unlocked() const;

    mutable std::shared_mutex lock_;
    nlohmann::json settings_;
    std::optional<int> port_override_;
    std::optional<std::string> host_override_;
    std::optional<bool> broadcast_override_;
    std::optional<std::string> log_file_override_;
    std::optional<int> log_size_override_;
    std::optional<int> log_count_override_;
    std::optional<std::string> allowed_origins_override_;

    std::mutex set_request_mutex_;
};

// The settings section name of a recipe; an unknown name is returned unchanged.
std::string canonical_recipe_name(const std::string& recipe);
// The recipe whose section is `section`; an unknown section is returned unchanged.
std::string recipe_for_bin_key(const std::string& section);
// A top-level key that is the section of a recipe with an executable.
bool is_recipe_config_key(std::string_view key);
bool is_valid_backend_source(std::string_view text);

std::optional<nlohmann::json> find_recipe_setting(const nlohmann::json& settings, const std::string& section,
                                                  const std::string& key);
std::vector<std::string> read_string_list(const nlohmann::json& value);

}  // namespace nimbo
