#pragma once
// The load options of one model for its recipe: how its backend child is
// started and how the router treats the loaded model. Values arrive in layers
// (load request, the model's own options, architecture defaults, server-wide
// settings) that callers stack with merged_over, highest first; whatever no
// layer sets falls back to default_value when read. Automatic values (null,
// -1, "" and "auto") leave an option to the next layer, except that every
// number is explicit for "ctx_size" and "auto" is explicit for a "_device"
// option.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo::models {

class RecipeOptions {
public:
    RecipeOptions() = default;
    // Keeps the recipe's option names of an object; anything else gives no values.
    RecipeOptions(std::string recipe, const nlohmann::json& options);

    // The union of the objects, later ones winning key by key; non-objects are skipped.
    static RecipeOptions from_layers(const std::string& recipe, const std::vector<nlohmann::json>& layers);

    // The set value, else default_value.
    nlohmann::json get(const std::string& name) const;
    bool has(const std::string& name) const { return values.contains(name); }
    // As supplied at construction (automatic values included); null when absent.
    nlohmann::json get_given(const std::string& name) const;
    bool has_given(const std::string& name) const { return given_values.contains(name); }

    // The set value of the wanted kind, else the default of that kind, else nothing.
    std::optional<bool> get_bool(const std::string& name) const;
    // A number within the 32-bit range, truncated toward zero.
    std::optional<int32_t> get_int(const std::string& name) const;
    std::optional<double> get_double(const std::string& name) const;
    std::optional<std::string> get_string(const std::string& name) const;
    // From the set values only; never the default.
    std::optional<int32_t> get_int_if_set(const std::string& name) const;
    std::optional<double> get_double_if_set(const std::string& name) const;

    // Writes both objects, unchecked: a null set this way is returned by get.
    void set(const std::string& name, const nlohmann::json& value);
    void erase(const std::string& name);

    // This layer over a lower layer's values: this layer's explicit values win,
    // the lower layer fills the rest with its explicit values; the given values
    // stay this layer's. "_args" values are replaced, never combined.
    RecipeOptions merged_over(const nlohmann::json& lower) const;

    // Every option name of the recipe with its set or default value.
    nlohmann::json to_json() const;
    // "name=value, ..." in option order, each value quoted as log::excerpt does,
    // secrets hidden as redact_recipe_options hides them; only the set options
    // unless include_defaults.
    std::string to_log_string(bool include_defaults) const;

    // "<recipe>_backend" defaults to the host's first supported backend of the
    // recipe; everything else comes from all_option_defaults; null otherwise.
    static nlohmann::json default_value(const std::string& name);

    // Explicitly set options (non-automatic unless written by set).
    nlohmann::json values = nlohmann::json::object();
    // Every option of the recipe present in the construction input, as given.
    nlohmann::json given_values = nlohmann::json::object();
    // The recipe whose option list applies; empty for a default record.
    std::string recipe;
};

// "ctx_size" (recipes that use one), the recipe's own options, "merge_args"
// (known recipes), then the six generic options.
std::vector<std::string> recipe_option_names(const std::string& recipe);
// The generic defaults, built once.
const nlohmann::json& default_load_options();
// The generic defaults and every recipe's option defaults, keyed by name, built once.
const nlohmann::json& all_option_defaults();
bool is_auto_option_value(const std::string& name, const nlohmann::json& value);
// Why a saved options entry cannot be used, as a clause for its first option
// (in key order) whose value has a type the options route refuses ("'ctx_size'
// must be a whole number, not a string"); empty when every one fits. Unknown
// names and automatic values pass; an entry that is no object does not.
std::string saved_entry_problem(const nlohmann::json& entry);
// The same for one option; empty when it fits.
std::string option_type_problem(const std::string& name, const nlohmann::json& value);

}  // namespace nimbo::models
