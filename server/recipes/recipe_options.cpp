/*
 * Turns JSON option objects into the set of load options one recipe accepts, and answers typed
 * reads from it. The recipe table decides which names survive construction; is_auto_option_value
 * then splits what survives into explicit values and the wider record of what was given. Reads
 * look at the explicit values first and compute defaults only when asked, so stored options never
 * hold a default by themselves. The type checks at the end work on raw JSON and need no
 * RecipeOptions object, because construction accepts values of any type.
 */
#include "server/recipes/recipe_options.h"

#include <cstdio>

#include "server/recipes/argument_redaction.h"
#include "server/recipes/recipe_backend_support.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/json/json_type.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

// Accepted for every recipe, even a name the table lacks. Each one also has an entry in
// default_load_options.
constexpr const char* kGenericOptions[] = {
    "auto_evict", "evict_idle_timeout", "downsize_idle_timeout", "evict_weight_factor", "pinned", "auto_update"};

// The value when it is of the wanted kind, tested by `accept`.
template <typename Accept>
const json* pick(const json& values, const std::string& name, const json& fallback, Accept accept) {
    // A set value of the wrong kind is passed over without an error, so the reader gets the
    // default. The result points into `values` or `fallback`, and both must outlive its use.
    if (const auto it = values.find(name); it != values.end() && accept(*it)) return &*it;
    if (accept(fallback)) return &fallback;
    return nullptr;
}

// The range is tested before any narrowing, so to_int32 never casts a value that does not fit. NaN
// fails both comparisons and is refused.
bool int32_number(const json& value) {
    if (!value.is_number()) return false;
    const double d = value.get<double>();
    return d >= -2147483648.0 && d <= 2147483647.0;
}

// Expects a value int32_number has accepted. Fractions are cut: 2.9 gives 2 and -2.9 gives -2.
int32_t to_int32(const json& value) {
    if (value.is_number_integer()) return static_cast<int32_t>(value.get<int64_t>());
    return static_cast<int32_t>(value.get<double>());
}

std::string render(const json& value) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return "(none)";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_float()) {
        char buffer[64];
        // Six decimals are printed, so 1.0 reads "1.000000"; snprintf cuts a longer text to fit
        // the buffer.
        std::snprintf(buffer, sizeof buffer, "%f", value.get<double>());
        return buffer;
    }
    // Returned directly because dump() would add JSON quotes and escapes.
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

}  // namespace

std::vector<std::string> recipe_option_names(const std::string& recipe) {
    std::vector<std::string> names;
    if (const backends::RecipeDef* def = backends::find_recipe_def(recipe)) {
        if (def->uses_ctx_size) names.push_back("ctx_size");
        for (const backends::RecipeOption& option : def->options) names.push_back(option.name);
        names.push_back("merge_args");
    }
    for (const char* name : kGenericOptions) names.push_back(name);
    return names;
}

const json& default_load_options() {
    static const json defaults = {{"ctx_size", -1},
                                  {"merge_args", true},
                                  {"auto_evict", nullptr},
                                  {"evict_idle_timeout", 300},
                                  {"downsize_idle_timeout", 60},
                                  {"evict_weight_factor", 1.0},
                                  {"pinned", false},
                                  {"auto_update", nullptr}};
    return defaults;
}

const json& all_option_defaults() {
    static const json defaults = [] {
        json out = default_load_options();
        // Option names share one key space: a recipe's default replaces a generic one of the same
        // name, and a later recipe's replaces an earlier one's. recipe_defs may throw here; the
        // static then stays uninitialized and the next call tries again.
        for (const backends::RecipeDef* def : backends::recipe_defs())
            for (const backends::RecipeOption& option : def->options) out[option.name] = option.default_value;
        return out;
    }();
    return defaults;
}

bool is_auto_option_value(const std::string& name, const json& value) {
    // Here -1 is a real setting, while null, "auto" and any other non-number are automatic.
    if (name == "ctx_size") return !value.is_number();
    // The length test demands some text before the suffix. Only "auto" is special for these names;
    // null, "" and -1 still count as automatic below.
    if (name.size() > 7 && name.ends_with("_device") && value.is_string() && value.get<std::string>() == "auto")
        return false;
    if (value.is_null()) return true;
    if (value.is_number()) return value.get<double>() == -1.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return text.empty() || text == "auto";
    }
    return false;
}

RecipeOptions::RecipeOptions(std::string recipe_name, const json& options) : recipe(std::move(recipe_name)) {
    if (!options.is_object()) return;
    // Walking the recipe's names instead of the input's keys is what drops unknown options.
    for (const std::string& name : recipe_option_names(recipe)) {
        const auto it = options.find(name);
        if (it == options.end()) continue;
        given_values[name] = *it;
        // For {"ctx_size": -1, "pinned": null} on a recipe that uses ctx_size, both names are
        // recorded as given but only ctx_size becomes a set value.
        if (!is_auto_option_value(name, *it)) values[name] = *it;
    }
}

RecipeOptions RecipeOptions::from_layers(const std::string& recipe, const std::vector<json>& layers) {
    json merged = json::object();
    for (const json& layer : layers) {
        if (!layer.is_object()) continue;
        // Automatic values overwrite too, since they are filtered only after the merge: {"pinned":
        // true} followed by {"pinned": null} leaves pinned unset. merged_over differs, as an
        // automatic value there hides nothing.
        for (const auto& [key, value] : layer.items()) merged[key] = value;
    }
    return RecipeOptions(recipe, merged);
}

json RecipeOptions::get(const std::string& name) const {
    if (const auto it = values.find(name); it != values.end()) return *it;
    return default_value(name);
}

json RecipeOptions::get_given(const std::string& name) const {
    const auto it = given_values.find(name);
    return it == given_values.end() ? json(nullptr) : *it;
}

std::optional<bool> RecipeOptions::get_bool(const std::string& name) const {
    // Held in a local because pick may return its address; the typed getters below do the same.
    const json fallback = default_value(name);
    const json* v = pick(values, name, fallback, [](const json& j) { return j.is_boolean(); });
    return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<int32_t> RecipeOptions::get_int(const std::string& name) const {
    const json fallback = default_value(name);
    const json* v = pick(values, name, fallback, int32_number);
    return v ? std::optional<int32_t>(to_int32(*v)) : std::nullopt;
}

std::optional<double> RecipeOptions::get_double(const std::string& name) const {
    const json fallback = default_value(name);
    const json* v = pick(values, name, fallback, [](const json& j) { return j.is_number(); });
    return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}

std::optional<std::string> RecipeOptions::get_string(const std::string& name) const {
    const json fallback = default_value(name);
    const json* v = pick(values, name, fallback, [](const json& j) { return j.is_string(); });
    return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<int32_t> RecipeOptions::get_int_if_set(const std::string& name) const {
    // The temporary null dies at the end of this statement, but no pointer to it escapes: null is
    // not a number, so pick never returns the fallback.
    const json* v = pick(values, name, json(nullptr), int32_number);
    return v ? std::optional<int32_t>(to_int32(*v)) : std::nullopt;
}

std::optional<double> RecipeOptions::get_double_if_set(const std::string& name) const {
    const json* v = pick(values, name, json(nullptr), [](const json& j) { return j.is_number(); });
    return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}

void RecipeOptions::set(const std::string& name, const json& value) {
    values[name] = value;
    given_values[name] = value;
}

void RecipeOptions::erase(const std::string& name) {
    values.erase(name);
    given_values.erase(name);
}

RecipeOptions RecipeOptions::merged_over(const json& lower) const {
    json merged = values;
    if (lower.is_object())
        for (const auto& [key, value] : lower.items())
            if (!merged.contains(key) && !is_auto_option_value(key, value)) merged[key] = value;
    // The constructor filters again, so an automatic value written by set keeps the lower layer
    // out above and is then dropped here, leaving the default to apply.
    RecipeOptions out(recipe, merged);
    // The constructor recorded the lower layer's values as given too; this restores the record of
    // this layer alone.
    out.given_values = given_values;
    return out;
}

json RecipeOptions::to_json() const {
    json out = json::object();
    for (const std::string& name : recipe_option_names(recipe)) out[name] = get(name);
    return out;
}

std::string RecipeOptions::to_log_string(bool include_defaults) const {
    const std::vector<std::string> names = recipe_option_names(recipe);
    json shown = json::object();
    for (const std::string& name : names)
        if (include_defaults || values.contains(name)) shown[name] = get(name);
    // Logs are read more widely than the options file: secret flag values stay out.
    shown = redact_recipe_options(shown);
    std::string out;
    for (const std::string& name : names) {
        // Skips names that are unset or no longer present after redaction.
        if (!shown.contains(name)) continue;
        if (!out.empty()) out += ", ";
        // A value may come from a request: a log line quotes it as an excerpt.
        out += name + "=" + log::excerpt(render(shown[name]));
    }
    return out;
}

json RecipeOptions::default_value(const std::string& name) {
    // "llamacpp_backend" asks for the backends of "llamacpp". With none supported, the lookup
    // falls through to the table below.
    if (name.size() > 8 && name.ends_with("_backend")) {
        const std::vector<std::string> supported = recipe_supported_backends(name.substr(0, name.size() - 8));
        if (!supported.empty()) return supported.front();
    }
    const json& defaults = all_option_defaults();
    if (const auto it = defaults.find(name); it != defaults.end()) return *it;
    return nullptr;
}

std::string option_type_problem(const std::string& name, const json& value) {
    if (value.is_null()) return "";
    std::string must_be;
    // Checked ahead of the automatic test, which would let any string through for this name.
    // "auto" and 4096.0 are both refused here.
    if (name == "ctx_size") {
        if (value.is_number_integer()) return "";
        must_be = "a whole number";
    } else {
        const json fallback = RecipeOptions::default_value(name);
        // A null default alone does not mean unknown: auto_evict has one, and so may a "_backend"
        // name when the host supports none.
        const bool known = !fallback.is_null() || all_option_defaults().contains(name) || name.ends_with("_backend");
        if (!known || is_auto_option_value(name, value)) return "";
        // The default's type sets the expected type. Integers come first because is_number also
        // holds for them: evict_idle_timeout (300) refuses 30.5, while evict_weight_factor (1.0)
        // takes 2 or 2.5.
        if (fallback.is_number_integer()) {
            if (value.is_number_integer()) return "";
            must_be = "a whole number";
        } else if (fallback.is_number()) {
            if (value.is_number()) return "";
            must_be = "a number";
        } else if (fallback.is_string() || name.ends_with("_backend")) {
            if (value.is_string()) return "";
            must_be = "a string";
        } else {
            // Reached by boolean defaults such as pinned and by null ones such as auto_evict.
            if (value.is_boolean()) return "";
            must_be = "true or false";
        }
    }
    return "'" + name + "' must be " + must_be + ", not " + utils::json_type_phrase(value);
}

std::string saved_entry_problem(const json& entry) {
    // A null entry counts as one with no options.
    if (entry.is_null()) return "";
    if (!entry.is_object()) return "the entry must be an object of options, not " + utils::json_type_phrase(entry);
    for (const auto& [name, value] : entry.items())
        if (std::string problem = option_type_problem(name, value); !problem.empty()) return problem;
    return "";
}

}  // namespace nimbo::models
