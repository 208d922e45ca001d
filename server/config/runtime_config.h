#pragma once
// The one shared settings object: the effective settings document, the
// command-line overrides kept in memory only, and typed getters. Each getter
// reads its setting's row of the settings table (settings_table.h), which
// gives the default, the environment variable and how a stored value is read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/service_errors.h"

namespace nimbo {

struct SettingRow;

// A set request whose change is in force (its effects applied) but could not
// be written to config.json; the message says why.
class SettingsNotSavedError : public ConfigurationException {
public:
    using ConfigurationException::ConfigurationException;
};

class RuntimeConfig {
public:
    using ChangedCallback = std::function<void(const nlohmann::json& changed)>;
    using CommitCallback = std::function<void(const nlohmann::json& updated)>;

    explicit RuntimeConfig(nlohmann::json settings);

    static void set_instance(RuntimeConfig* instance);
    static RuntimeConfig* instance();

    nlohmann::json snapshot() const;
    // Changes whenever the settings or the overrides may have: an answer
    // worked out from them stays right while it is the same.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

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
    // The release-hosting service's API and web origins, and the default
    // endpoint of its mirror (MODELSCOPE_ENDPOINT, when set, wins over it).
    std::string release_api_base() const;
    std::string release_web_base() const;
    std::string backend_mirror_endpoint() const;
    // The GPU platform maker's package host (its pip index and runtime tarballs).
    std::string tessar_package_host() const;
    // The web search provider's origin ("https://" and its host) for the MCP search tool.
    std::string web_search_provider() const;
    // The user's opt-in to install a backend archive that neither a pin nor
    // the release host's published digest can verify.
    bool allow_unverified_backend_downloads() const;
    // Backend arguments may make a backend run code downloaded with a model
    // (--trust-remote-code and the like); the admin's choice, off by default.
    bool allow_backend_remote_code() const;
    int64_t download_rate_limit_bytes_per_second() const;
    int global_timeout() const;
    // The request body limit in MiB (see request_body_limit()).
    int max_request_body_mb() const;
    // The audio all realtime sessions hold together, in MiB.
    int max_realtime_audio_mb() const;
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
    // A secret sent back as it is shown (secret_settings.h) keeps its value; a
    // set of a key the command line forced replaces that value for the run.
    // Every key is checked before anything changes. When `on_changed` throws,
    // the settings and overrides go back to what they were, `on_changed` is
    // called once more with the restored values of the changed keys (its
    // failures there are logged) and the error reaches the caller. When
    // `on_commit` throws, the change stays in force and SettingsNotSavedError
    // says why it was not saved. The answer's "updated" shows secrets as
    // markers. Set requests run one at a time.
    nlohmann::json apply_set_request(const nlohmann::json& request, const ChangedCallback& on_changed,
                                     const CommitCallback& on_commit = {});

private:
    // The effective value of a row: command-line or live override, then the
    // row's environment variable, then the document as the row's read kind
    // says, then the row's default.
    template <class T>
    T read(std::string_view key) const;
    template <class T>
    T read_unlocked(const SettingRow& row) const;
    // read<T>() for a flag or a count read on every request: `kept` holds
    // the generation it was read at beside its 32 bits, and a read while the
    // generation is the same takes neither the row nor the lock. A row with
    // an environment variable is read anew each time (the variable may change).
    template <class T>
    T read_kept(std::string_view key, std::atomic<uint64_t>& kept) const;
    // The stored value at a row's key (dotted keys walk into groups).
    std::optional<nlohmann::json> stored(std::string_view key) const;
    void set_override(const std::string& key, std::optional<nlohmann::json> value);

    using Overrides = std::map<std::string, nlohmann::json, std::less<>>;
    // What a failed set request goes back to.
    struct SavedState {
        nlohmann::json settings;
        Overrides overrides;
    };

    // Caller holds the lock exclusively.
    void merge_changes(const nlohmann::json& changes, nlohmann::json& changed);
    void merge_telemetry(const nlohmann::json& value, nlohmann::json& changed);
    // The values now in force of what `changed` names. Caller holds the lock.
    nlohmann::json current_values_unlocked(const nlohmann::json& changed) const;
    // Puts `saved` back and lets the effects follow the old values again.
    void undo_set_request(SavedState saved, const nlohmann::json& changed, const ChangedCallback& on_changed);

    mutable std::shared_mutex lock_;
    nlohmann::json settings_;  // guarded by lock_
    // Keyed by setting: the command-line overrides and the live allowed_origins. Guarded by lock_.
    Overrides overrides_;

    std::mutex set_request_mutex_;         // one set request at a time
    std::atomic<uint64_t> generation_{1};  // raised under lock_ held exclusively
    // What read_kept() keeps: (generation << 32) | the value's 32 bits; 0 is nothing kept.
    mutable std::atomic<uint64_t> kept_max_request_body_mb_{0};
    mutable std::atomic<uint64_t> kept_inhibit_suspend_{0};
    mutable std::atomic<uint64_t> kept_telemetry_enabled_{0};
};

// The settings section name of a recipe; an unknown name is returned unchanged.
std::string canonical_recipe_name(const std::string& recipe);
// The recipe whose section is `section`; an unknown section is returned unchanged.
std::string recipe_for_bin_key(const std::string& section);
// A top-level key that is the section of a recipe with an executable.
bool is_recipe_config_key(std::string_view key);
bool is_valid_backend_source(std::string_view text);
// "1", "true", "True", "TRUE" and their false forms; nothing for any other text.
std::optional<bool> parse_env_flag(const std::string& text);

std::optional<nlohmann::json> find_recipe_setting(const nlohmann::json& settings, const std::string& section,
                                                  const std::string& key);
std::vector<std::string> read_string_list(const nlohmann::json& value);

}  // namespace nimbo
