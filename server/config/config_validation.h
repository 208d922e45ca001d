#pragma once
// Validation of every value that enters the settings document at run time.
// Each function returns when the value is acceptable and otherwise throws
// std::invalid_argument whose message names the key and the broken rule.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// One top-level key of a set request: its row of the settings table, or a recipe section.
void validate_config_key(const std::string& key, const nlohmann::json& value);

// The loaded settings document: every row marked check_at_start (a group's
// member too, when the group is an object) is validated as a set request would
// be; every other row whose getter throws on a wrong type has its type
// checked, so a bad config.json names the key at start-up.
void validate_loaded_settings(const nlohmann::json& settings);

// A value of a loaded settings document that a set request refuses, and the
// value put in its place.
struct SettingReplacement {
    std::vector<std::string> path;  // the keys from the document's top: {"telemetry", "otlp", "max_retries"}
    std::string refusal;            // what a set request is refused with: "'ctx_size' must be between -1 and ..."
    std::string was;                // the value found, as JSON text (an excerpt of a long one)
    std::string now;                // the value used instead, as JSON text
};

// Replaces, in a loaded settings document, every number of a row marked
// clamp_at_start (group members and recipe sections included) that lies above
// its row's range by the top of the range, the nearest value in it, and says
// what it replaced, in document order. A value below the range, or of another
// type, stays: no earlier build accepted one, and validation names it.
std::vector<SettingReplacement> bring_into_range(nlohmann::json& settings);

// Replaces, in the user's settings document as the start reads it, every
// value a set request would refuse: a number of a numeric row beyond its
// range by the range's nearest end (when the range includes it), any other
// refused value by its default (the member is removed, so that the value of
// `defaults`, the document the user's is merged over, stands). Says what it
// replaced, in the order validation visits the rows, then the recipe sections
// in key order. Unknown keys stay (the start names them), and so do values
// whose check asks this machine rather than the value: paths that must exist,
// a backend this host supports, and the catalogs' entries (their reader skips
// each one it cannot use). `written` maps a number of the document to the
// text it stands for (a number too large for a double, which the JSON library
// does not read, is replaced by a stand-in before the parse).
std::vector<SettingReplacement> replace_refused_values(nlohmann::json& user, const nlohmann::json& defaults,
                                                       const std::map<double, std::string>& written = {});

// The keys of a config.json document that name no setting, as dotted paths
// ("max_loaded_model", "telemetry.otlp.max_retires", "llamacpp.llamacpp_args"),
// at any depth of the groups, in key order. A value of
// the wrong type is not reported here: validation names it.
std::vector<std::string> unknown_config_keys(const nlohmann::json& document);

// The known key nearest to an unknown dotted one, as a dotted path of the
// same parent ("max_loaded_models" for "max_loaded_model"), or "" when no
// known key is near enough to be what was meant.
std::string nearest_config_key(const std::string& unknown);

void validate_recipe_section_key(const std::string& section, const std::string& key, const nlohmann::json& value);
void validate_recipe_backend_choice(const std::string& section, const std::string& backend);
void validate_bin_setting(const std::string& section, const std::string& key, const std::string& value);
void validate_path_setting(const std::string& section, const std::string& key, const std::string& value, bool binary);
void validate_extra_models_dir(const std::string& value);

}  // namespace nimbo
