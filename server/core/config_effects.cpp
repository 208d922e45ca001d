/*
 * Turns changed settings into action on the running server. A set request enters through
 * apply_live_set_request, which lets RuntimeConfig do the merging and gets each changed key passed
 * to ConfigEffects::apply; a backend binary key goes on from there to apply_bin_change. New values
 * are mostly read back from the shared RuntimeConfig rather than from the changed document, so the
 * configuration must already hold them when an effect runs. The services are reached through
 * optional callbacks, each tested before its call because calling an empty std::function throws.
 */
#include "server/core/config_effects.h"

#include <utility>
#include <vector>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/system_info/system_info.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/log/log_sinks.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

using nlohmann::json;

ConfigEffects::ConfigEffects(RuntimeConfig& config, ConfigEffectTargets targets)
    : config_(config), targets_(std::move(targets)) {}

// The first matching branch wins, so order matters: the named keys come first, then the remaining
// non-object values are sorted out, and only objects reach the last two branches. An exception
// from a target called directly here passes to the caller, unlike the ones apply_bin_change
// catches.
void ConfigEffects::apply(const std::string& key, const json& value) {
    if (key == "port" || key == "host" || key == "websocket_port" || key == "broadcast") {
        if (targets_.rebind_listener) targets_.rebind_listener();
    } else if (key == "log_level" || key == "log_file" || key == "log_max_file_size_mb" || key == "log_max_files") {
        // The four log settings are applied as one set, so changing one key re-reads the others
        // too. A request that changes several of them reconfigures logging once per key.
        utils::LogFileOptions options;
        options.log_file = config_.log_settings();
        options.max_size_mb = static_cast<uint64_t>(config_.log_max_file_size_mb());
        options.max_files = static_cast<uint64_t>(config_.log_max_files());
        const std::string level = config_.log_level();
        LOG_INFO("Server") << "Logging configuration updated (level=" << level << ", file=" << options.log_file
                           << ", max_size=" << options.max_size_mb << "MB"
                           << ", max_files=" << options.max_files << ")";
        utils::reconfigure_logging(level, options);
    } else if (key == "global_timeout") {
        const int seconds = config_.global_timeout();
        LOG_INFO("Server") << "Global timeout changed to: " << seconds << "s";
        // The default is a static of HttpClient, so it is shared by the whole process and not tied
        // to one client object.
        utils::HttpClient::default_timeout.store(seconds);
    } else if (key == "download_rate_limit") {
        const int64_t rate = config_.download_rate_limit_bytes_per_second();
        // The test only picks the log text; the rate is stored as it is, including values below 1.
        if (rate < 1)
            LOG_INFO("Server") << "Download rate limit disabled";
        else
            LOG_INFO("Server") << "Download rate limit enabled at " << rate << " B/s";
        utils::HttpClient::download_rate_limit.store(rate);
    } else if (key == "allowed_origins") {
        LOG_INFO("Server") << "Allowed origins updated: " << config_.allowed_origins();
    } else if (key == "model_catalogs") {
        LOG_INFO("Server") << "Configured model catalogs changed";
        if (targets_.reload_catalogs) targets_.reload_catalogs();
    } else if (key == "default_model_source") {
        // True also drops the resolved local paths, which the other cache invalidations here keep.
        if (targets_.invalidate_model_cache) targets_.invalidate_model_cache(true);
        if (targets_.refresh_model_source_monitor) targets_.refresh_model_source_monitor();
    } else if (key == "disable_model_filtering") {
        // The host-fit filter reads it when the model set is composed.
        if (targets_.invalidate_model_cache) targets_.invalidate_model_cache(false);
    } else if (key == "offline") {
        if (targets_.refresh_model_source_monitor) targets_.refresh_model_source_monitor();
    } else if (key == "extra_models_dir") {
        const std::string dir = config_.extra_models_dir();
        LOG_INFO("Server") << "Extra models dir changed to: " << dir;
        if (targets_.set_extra_models_dir) targets_.set_extra_models_dir(dir);
    } else if (key == "max_loaded_models") {
        const int limit = config_.max_loaded_models();
        // Only -1 is shown as "unlimited"; 3, for example, is logged as "3".
        LOG_INFO("Server") << "Max loaded models changed to: "
                           << (limit == -1 ? std::string("unlimited") : std::to_string(limit));
        if (targets_.apply_loaded_model_limit) targets_.apply_loaded_model_limit();
    } else if (key == "models_dir") {
        const std::string dir = config_.models_dir();
        LOG_INFO("Server") << "Models dir changed to: " << dir;
        // The override is set before the cache is invalidated, so that a model set composed
        // afterwards finds the new directory.
        utils::set_models_dir_override(dir);
        if (targets_.invalidate_model_cache) targets_.invalidate_model_cache(false);
    } else if (!value.is_object()) {
        // Read through the getters the next time it is needed.
    } else if (key == "telemetry") {
        // The document holds only changed inner keys, so a change to the endpoint alone neither
        // logs the enabled state nor flushes.
        if (value.contains("enabled")) {
            const bool enabled = config_.telemetry_enabled();
            LOG_INFO("Server") << "Telemetry " << (enabled ? "enabled" : "disabled");
            // Spans queued while export was on still go to the collector.
            if (!enabled && targets_.flush_telemetry) targets_.flush_telemetry();
        }
        if (const auto otlp = value.find("otlp");
            otlp != value.end() && otlp->is_object() && otlp->contains("endpoint"))
            LOG_INFO("Server") << "Telemetry endpoint changed to: " << config_.telemetry_otlp_endpoint();
    } else {
        // Any other object is taken as a section that may name backend binaries. The cache is
        // dropped here even when no member ends in "_bin", or when apply_bin_change returns early.
        invalidate_system_info_cache();
        for (const auto& [member, member_value] : value.items()) {
            // A value that is not a string is passed on as empty text, and the swap still takes
            // place.
            if (member.size() >= 4 && member.ends_with("_bin"))
                apply_bin_change(key, member, member_value.is_string() ? member_value.get<std::string>() : "");
        }
    }
}

// Works in three passes: unload every affected model, install once, then reload them. `value` is
// used only for the log; the install gets just the recipe and backend.
void ConfigEffects::apply_bin_change(const std::string& section, const std::string& key, const std::string& value) {
    const std::string recipe = recipe_for_bin_key(section);
    // Cuts the four characters of "_bin": "vulkan_bin" gives "vulkan". The key must be at least
    // that long, which apply checks.
    const std::string backend = key.substr(0, key.size() - 4);
    // Returns before any model is touched, so a "server_bin" change leaves the loaded models
    // running.
    if (backend == "server") {
        LOG_WARNING("Server") << section << "." << key
                              << " is not consumed by the install flow; no hot-swap performed.";
        return;
    }
    LOG_INFO("Server") << "*_bin config changed: " << section << "." << key << " = '" << value
                       << "' \u2014 hot-swapping " << recipe << ":" << backend;

    // What is needed to bring a model back once it is unloaded. The options are opaque here and
    // only handed back to reload_model.
    struct Affected {
        std::string name;
        std::any options;
    };
    std::vector<Affected> affected;
    if (targets_.loaded_models_info) {
        const json loaded = targets_.loaded_models_info();
        for (const json& record : loaded) {
            const std::string record_recipe = record.value("recipe", std::string());
            if (record_recipe != recipe) continue;
            std::string running;
            if (const auto opts = record.find("recipe_options"); opts != record.end() && opts->is_object()) {
                const auto b = opts->find(recipe + "_backend");
                if (b != opts->end() && b->is_string()) running = b->get<std::string>();
            }
            // A record that names no backend counts as affected. With backend "vulkan", a model
            // running on "cpu" is skipped, while one on "vulkan" or with no string under
            // "<recipe>_backend" is swapped.
            if (!running.empty() && running != backend) continue;
            const std::string name = record.value("model_name", std::string());
            if (name.empty()) continue;
            // The options are collected before the first unload, since they are asked for by the
            // name of a loaded model.
            affected.push_back(
                {name, targets_.loaded_recipe_options ? targets_.loaded_recipe_options(name) : std::any()});
        }
    }

    for (const Affected& model : affected) {
        LOG_INFO("Server") << "Unloading " << model.name << " before installing new " << recipe << ":" << backend
                           << " binary";
        // Each model has its own try block, so one failed unload holds up neither the other models
        // nor the install.
        try {
            if (targets_.unload_model) targets_.unload_model(model.name);
        } catch (const std::exception& e) {
            LOG_WARNING("Server") << "Failed to unload " << model.name << ": " << e.what();
        }
    }

    // A failed install is only logged, and the reloads below still run, so the unloaded models are
    // not left out of service without an attempt.
    try {
        if (targets_.install_backend) targets_.install_backend(recipe, backend);
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "install_backend(" << recipe << ":" << backend
                              << ") failed after *_bin change: " << e.what();
    }

    for (const Affected& model : affected) {
        try {
            // Thrown inside the try block, so a missing reload target ends up as the same warning
            // as a failed load, once per model.
            if (!targets_.reload_model) throw std::runtime_error("model loading is not available");
            targets_.reload_model(model.name, model.options);
            LOG_INFO("Server") << "Reloaded " << model.name << " on new " << recipe << ":" << backend << " binary";
        } catch (const std::exception& e) {
            LOG_WARNING("Server") << "Failed to reload " << model.name << " after *_bin hot-swap: " << e.what();
        }
    }

    // Dropped again although apply did so earlier: anything cached during the swap may describe
    // the state before the install.
    invalidate_system_info_cache();
    if (targets_.invalidate_model_cache) targets_.invalidate_model_cache(false);
}

json apply_live_set_request(RuntimeConfig& config, ConfigEffects* effects, const std::string& config_dir,
                            const json& body) {
    // With no effects object the settings are still merged, but nothing acts on them. The items of
    // a JSON object come in sorted key order, which fixes the order of the effects.
    auto on_changed = [effects](const json& changed) {
        if (effects == nullptr) return;
        for (const auto& [key, value] : changed.items()) effects->apply(key, value);
    };
    auto on_commit = [&config_dir](const json& updated) {
        // An empty directory means the change lives in memory only.
        if (config_dir.empty()) return;
        ConfigFile::merge_user_settings(config_dir, updated);
    };
    return config.apply_set_request(body, on_changed, on_commit);
}

}  // namespace nimbo
