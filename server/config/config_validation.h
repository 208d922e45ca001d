#pragma once
// Validation of every value that enters the settings document at run time.
// Each function returns when the value is acceptable and otherwise throws
// std::invalid_argument whose message names the key and the broken rule.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// One top-level key of a set request: its row of the settings table, or a recipe section.
void validate_config_key(const std::string& key, const nlohmann::json& value);

// The loaded settings document: every row marked check_at_start is validated
// as a set request would be; every other row whose getter throws on a wrong
// type has its type checked, so a bad config.json names the key at start-up.
void validate_loaded_settings(const nlohmann::json& settings);

// The keys of a config.json document that name no setting, as dotted paths
// ("max_loaded_model", "llamacpp.llamacpp_args"), in key order. A value of
// the wrong type is not reported here: validation names it.
std::vector<std::string> unknown_config_keys(const nlohmann::json& document);

// What this machine offers a recipe's backend setting, which only system_info/
// knows; it installs the answers at start-up. `supported`: the usable backends
// in preference order; `variant_for_this_os`: an installed backend variant of
// this operating system that the list leaves out. Without them only "auto"
// (and "system" where the recipe has it) passes.
struct RecipeBackendSupport {
    std::function<std::vector<std::string>(const std::string& recipe)> supported{};
    std::function<bool(const std::string& recipe, const std::string& backend)> variant_for_this_os{};
};

void set_recipe_backend_support(RecipeBackendSupport support);

void validate_recipe_section_key(const std::string& section, const std::string& key, const nlohmann::json& value);
void validate_recipe_backend_choice(const std::string& section, const std::string& backend);
void validate_bin_setting(const std::string& section, const std::string& key, const std::string& value);
void validate_path_setting(const std::string& section, const std::string& key, const std::string& value, bool binary);
void validate_extra_models_dir(const std::string& value);

}  // namespace nimbo
