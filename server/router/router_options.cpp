/*
 * Works out a model's load options in two passes. The first stacks the layers option by option,
 * after a preliminary look at which backend is chosen, because the server-wide defaults depend on
 * it. The second goes back over the "*_args" texts: unless merge_args is false, they are parsed
 * into flag maps, merged and rendered as text again. The finished set must then pass the recipe's
 * validation and the forbidden-flag check before it is returned. configured_ctx_size needs the
 * first pass only.
 */
#include "server/router/router_options.h"

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/backend_ops.h"

using nlohmann::json;

namespace nimbo {
namespace {

// Returns the first index from i on that holds no digit, or i itself if there is none to skip. The
// cast matters because std::isdigit is undefined for negative char values.
size_t skip_digits(const std::string& text, size_t i) {
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// "-1", "-0.5", "-.5", "-1e-3": a value, not a flag.
bool is_negative_number(const std::string& token) {
    if (token.size() < 2 || token[0] != '-') return false;
    size_t i = skip_digits(token, 1);
    size_t digits = i - 1;
    if (i < token.size() && token[i] == '.') {
        const size_t after = skip_digits(token, i + 1);
        // Counts the digits after the point as well. For "-.5", i is 1 and after is 3, so digits
        // becomes 0 + 3 - 1 - 1 = 1 and the token still qualifies; "-." stays at 0 and is refused
        // below.
        digits += after - i - 1;
        i = after;
    }
    if (digits == 0) return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        const size_t after = skip_digits(token, i);
        // An exponent needs a digit, so "-1e" and "-1e-" are not numbers and is_flag takes them
        // for flags.
        if (after == i) return false;
        i = after;
    }
    return i == token.size();
}

bool is_flag(const std::string& token) { return !token.empty() && token[0] == '-' && !is_negative_number(token); }

// "--no-x" for "--x" and back; empty when the flag has no opposite.
std::string opposite_flag(const std::string& flag) {
    // Must be tested before the plain "--" case, or "--no-mmap" would turn into "--no-no-mmap".
    // Single-dash flags such as "-ngl" match neither case and have no opposite.
    if (flag.size() >= 5 && flag.starts_with("--no-")) return "--" + flag.substr(5);
    if (flag.size() >= 3 && flag.starts_with("--")) return "--no-" + flag.substr(2);
    return "";
}

bool has_values(const std::vector<std::vector<std::string>>& uses) {
    for (const auto& use : uses)
        if (!use.empty()) return true;
    return false;
}

FlagMap flag_map_of(const std::string& text) { return parse_flag_map(backends::split_command_line(text, true)); }

// merge_args ends in "_args" too but is the boolean that switches the merging, so it is left out
// by name.
bool is_args_option(const std::string& name) {
    return name.size() > 5 && name.ends_with("_args") && name != "merge_args";
}

// The layer texts one "*_args" option is merged from.
struct ArgsLayers {
    std::string configured;
    std::string architecture;
    std::string model;
    std::string model_defaults;
};

std::string merged_args_text(bool merge, const models::RecipeOptions& request, const std::string& name,
                             const ArgsLayers& layers) {
    // Keeps an option the request leaves out apart from one it sets to null; the two fall back to
    // different model texts at the end.
    const bool named = request.has_given(name);
    const json value = request.get_given(name);
    if (named && !value.is_null() && !value.is_string())
        throw std::invalid_argument("'" + name + "' must be a string or null");
    // With merging off the request's text stands alone: the model, architecture and server-wide
    // texts are all dropped, and a null or absent option gives "".
    if (!merge) return named && value.is_string() ? value.get<std::string>() : std::string();
    if (named && value.is_string()) {
        const std::string text = value.get<std::string>();
        // An explicit empty text drops the model and architecture flags but not the server-wide
        // ones.
        if (text.empty()) return layers.configured;
        if (layers.configured.empty()) return text;
        // A request text replaces the model and architecture texts and is merged over the
        // server-wide one alone. "--threads 4" over "--threads 8 --mlock" gives "--mlock --threads
        // 4", since the map sorts by flag.
        return render_flag_map(merge_flag_maps(flag_map_of(text), flag_map_of(layers.configured)));
    }
    // A null in the request goes back to the text saved under "defaults"; an absent option keeps
    // the model's current text.
    const std::string& own = named ? layers.model_defaults : layers.model;
    return merge_arg_strings(merge_arg_strings(own, layers.architecture), layers.configured);
}

std::string effective_backend(const ModelInfo& model, const models::RecipeOptions& request,
                              const RuntimeConfig& config) {
    // Asks for the server defaults with an empty backend name, because the backend is what is
    // being determined. lower_layers then fetches them again with the name found here.
    const models::RecipeOptions server(model.recipe, config.recipe_option_defaults(""));
    const models::RecipeOptions layered = request.merged_over(model.recipe_options.merged_over(server.values).values);
    const json backend = layered.get(model.recipe + "_backend");
    return backend.is_string() ? backend.get<std::string>() : std::string();
}

}  // namespace

FlagMap parse_flag_map(const std::vector<std::string>& tokens) {
    FlagMap map;
    std::string current;
    for (const std::string& token : tokens) {
        if (is_flag(token)) {
            const size_t eq = token.find('=');
            current = token.substr(0, eq);
            auto& uses = map[current];
            // Each appearance opens a new use, so "--lora a --lora b" keeps two uses of one value
            // instead of one use of two.
            uses.emplace_back();
            if (eq != std::string::npos) uses.back().push_back(token.substr(eq + 1));
        } else if (!current.empty()) {
            map[current].back().push_back(token);
        }
    }
    return map;
}

FlagMap merge_flag_maps(const FlagMap& upper, const FlagMap& lower) {
    FlagMap result = upper;
    for (const auto& [flag, uses] : lower) {
        // Just a switch can be cancelled by its opposite: an upper "--no-mmap" drops a lower
        // "--mmap", but a lower flag with values stays. The result is searched, not the upper map,
        // so lower flags already added count too.
        if (!has_values(uses)) {
            const std::string opposite = opposite_flag(flag);
            if (!opposite.empty() && result.contains(opposite)) continue;
        }
        // emplace leaves an existing flag alone, so the upper layer's uses replace the lower ones
        // as a whole and are never mixed with them.
        result.emplace(flag, uses);
    }
    return result;
}

std::string render_flag_map(const FlagMap& map) {
    std::string out;
    const auto add = [&out](const std::string& piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (const auto& [flag, uses] : map)
        for (const auto& use : uses) {
            add(flag);
            for (const std::string& value : use) add(value);
        }
    return out;
}

std::string merge_arg_strings(const std::string& upper, const std::string& lower) {
    if (upper.empty()) return lower;
    if (lower.empty()) return upper;
    return render_flag_map(merge_flag_maps(flag_map_of(upper), flag_map_of(lower)));
}

std::string option_text(const json& values, const std::string& name) {
    if (!values.is_object()) return "";
    const auto it = values.find(name);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// The layers below the request and the model's own options.
struct LowerLayers {
    models::RecipeOptions server;
    models::RecipeOptions architecture;
};

LowerLayers lower_layers(const ModelInfo& model, const models::RecipeOptions& request, const RuntimeConfig& config,
                         const ModelManager& model_manager) {
    const std::string& recipe = model.recipe;
    return {
        .server =
            models::RecipeOptions(recipe, config.recipe_option_defaults(effective_backend(model, request, config))),
        .architecture = models::RecipeOptions(recipe, model_manager.architecture_defaults(model.gguf.architecture))};
}

models::RecipeOptions layered(const ModelInfo& model, const models::RecipeOptions& request, const LowerLayers& lower) {
    return request.merged_over(
        model.recipe_options.merged_over(lower.architecture.merged_over(lower.server.values).values).values);
}

}  // namespace

json configured_ctx_size(const ModelInfo& model, const RuntimeConfig& config, const ModelManager& model_manager) {
    const models::RecipeOptions request(model.recipe, json::object());
    return layered(model, request, lower_layers(model, request, config, model_manager)).get("ctx_size");
}

models::RecipeOptions effective_recipe_options(const ModelInfo& model, const models::RecipeOptions& request,
                                               const RuntimeConfig& config, const ModelManager& model_manager) {
    const std::string& recipe = model.recipe;
    const LowerLayers lower = lower_layers(model, request, config, model_manager);
    const models::RecipeOptions& server = lower.server;
    const models::RecipeOptions& architecture = lower.architecture;
    const models::RecipeOptions& own = model.recipe_options;

    models::RecipeOptions result = layered(model, request, lower);

    const json saved = model_manager.saved_options(model.name, nullptr);
    const json defaults = saved.is_object() && saved.contains("defaults") ? saved["defaults"] : json();
    const json merge_value = result.get("merge_args");
    // Anything but a boolean, including an unset option, leaves merging on.
    const bool merge = merge_value.is_boolean() ? merge_value.get<bool>() : true;

    for (const std::string& name : models::recipe_option_names(recipe)) {
        if (!is_args_option(name)) continue;
        const ArgsLayers layers{.configured = option_text(server.values, name),
                                .architecture = option_text(architecture.values, name),
                                .model = option_text(own.values, name),
                                .model_defaults = option_text(defaults, name)};
        // Overwrites the value from the first pass, in which the highest layer's text had simply
        // won. It also writes "", so a text from a lower layer can't linger when merging is off.
        result.set(name, merged_args_text(merge, request, name, layers));
    }
    // Has to follow the loop above, so that the recipe validates the merged texts and not the
    // single-layer ones.
    backends::get_backend_ops(recipe).validate_load_options(model, result);
    // Every layer's text, merged or given alone, and the recipe's own additions.
    for (const std::string& name : models::recipe_option_names(recipe)) {
        if (!is_args_option(name)) continue;
        if (const std::string refusal =
                backends::check_forbidden_args(name, option_text(result.values, name),
                                               config.allow_backend_remote_code(), backends::model_file_dirs(model));
            !refusal.empty())
            throw std::invalid_argument(refusal);
    }
    return result;
}

}  // namespace nimbo
