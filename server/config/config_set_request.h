#pragma once
// Normalisation of a live set request into the nested form of the settings document.

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {

struct NormalizedConfigChanges {
    nlohmann::json changes = nlohmann::json::object();
    std::string warning;  // empty unless a deprecated value was replaced
};

// Folds legacy spellings and flat "<section>_<key>" forms into the nested
// form; throws std::invalid_argument for contradicting keys.
NormalizedConfigChanges normalize_config_set_changes(const nlohmann::json& request);

}  // namespace nimbo
