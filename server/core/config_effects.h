#pragma once
// Makes the running server follow settings that a live set request changed.

#include <any>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class RuntimeConfig;

// The services the effects reach. The server fills in those that exist;
// an effect whose service is left empty has nothing to act on and is skipped.
struct ConfigEffectTargets {
    // HttpListener::rebind: re-reads port, host, WebSocket port and broadcast.
    std::function<void()> rebind_listener;
    // Server::refresh_model_source_monitor.
    std::function<void()> refresh_model_source_monitor;
    // ModelManager::reload_catalogs.
    std::function<void()> reload_catalogs;
    // ModelManager::invalidate_cache; true also clears resolved local paths.
    std::function<void(bool clear_resolved_paths)> invalidate_model_cache;
    // The model manager's set_extra_models_dir.
    std::function<void(const std::string& dir)> set_extra_models_dir;
    // Router::get_all_loaded_models_info.
    std::function<nlohmann::json()> loaded_models_info;
    // Router::get_loaded_recipe_options, kept opaque until handed back to reload_model.
    std::function<std::any(const std::string& model)> loaded_recipe_options;
    // Router::unload_model.
    std::function<void(const std::string& model)> unload_model;
    // BackendManager::install_backend without forcing, progress or cancel token.
    std::function<void(const std::string& recipe, const std::string& backend)> install_backend;
    // ModelManager::get_model_info, then Router::load_model with the kept
    // options and the flags of an ordinary on-demand load.
    std::function<void(const std::string& model, const std::any& options)> reload_model;
    // Router::apply_loaded_model_limit: unloads the least recently used
    // models of each pool beyond the max_loaded_models now in force.
    std::function<void()> apply_loaded_model_limit;
    // telemetry::flush_telemetry: sends what is queued, once export is off.
    std::function<void()> flush_telemetry;
};

class ConfigEffects {
public:
    ConfigEffects(RuntimeConfig& config, ConfigEffectTargets targets);

    // The effect of one changed top-level key; `value` is its member of the
    // changed document (only the changed inner keys for an object).
    void apply(const std::string& key, const nlohmann::json& value);

    // Swaps a recipe's backend binary under its loaded models; never throws
    // for a failed unload, install or reload.
    void apply_bin_change(const std::string& section, const std::string& key, const std::string& value);

private:
    RuntimeConfig& config_;
    ConfigEffectTargets targets_;
};

// The whole live set request of the internal set route: validates and merges
// the body, applies every changed key's effect in key order and writes
// config.json (when `config_dir` is not empty) as the stored file plus the
// request's changes minus every default. A refused key or a failing effect
// leaves the settings as they were and throws; a failing save keeps the
// change in force and throws SettingsNotSavedError.
nlohmann::json apply_live_set_request(RuntimeConfig& config, ConfigEffects* effects, const std::string& config_dir,
                                      const nlohmann::json& body);

}  // namespace nimbo
