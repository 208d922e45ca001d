#pragma once
// A RuntimeConfig made from settings and published as the process-wide
// configuration for the lifetime of the object; the previous one comes back
// after it.

#include <utility>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"

namespace nimbo::testing {

class ScopedConfig {
public:
    explicit ScopedConfig(nlohmann::json settings)
        : config_(std::move(settings)), previous_(RuntimeConfig::instance()) {
        RuntimeConfig::set_instance(&config_);
    }
    ~ScopedConfig() { RuntimeConfig::set_instance(previous_); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    RuntimeConfig& config() { return config_; }

    // The shipped defaults with `overrides` merged over them, for code that
    // reads settings the test does not care about.
    static nlohmann::json defaults_with(const nlohmann::json& overrides = nlohmann::json::object()) {
        nlohmann::json settings = shipped_defaults();
        settings.merge_patch(overrides);
        return settings;
    }

private:
    RuntimeConfig config_;
    RuntimeConfig* previous_;
};

}  // namespace nimbo::testing
