#pragma once
// A host that reports a fixed list of supported backends per recipe, through
// the process-wide system-information cache, for tests of the settings.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/system_info/system_info.h"
#include "tests/support/fixed_system_info.h"

namespace nimbo::config_test {

// Each listed recipe's backends are usable, the first one its default.
class ScopedHostSupport {
public:
    explicit ScopedHostSupport(std::map<std::string, std::vector<std::string>> supported)
        : scope_([] { return std::make_unique<testing::FixedSystemInfo>(); },
                 [supported](const nlohmann::json&) { return recipes_for(supported); }) {
        get_system_info_with_cache();
    }

    // Rebuilds of the recipes section since construction: each follows an
    // invalidation of the cache.
    int invalidations() {
        get_system_info_with_cache();
        return scope_.recipe_builds - 1;
    }

private:
    static nlohmann::json recipes_for(const std::map<std::string, std::vector<std::string>>& supported) {
        nlohmann::json recipes = nlohmann::json::object();
        for (const auto& [recipe, backends] : supported) {
            nlohmann::json& entry = recipes[recipe];
            entry["backends"] = nlohmann::json::object();
            for (const std::string& backend : backends) entry["backends"][backend] = {{"state", "installable"}};
            if (!backends.empty()) entry["default_backend"] = backends.front();
        }
        return recipes;
    }

    testing::ScopedSystemInfo scope_;
};

}  // namespace nimbo::config_test
