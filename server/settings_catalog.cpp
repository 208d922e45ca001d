#include "server/settings_catalog.h"

#include <algorithm>

namespace nimbo {

using nlohmann::json;

json expand_recipe_defaults(const backends::RecipeDef& recipe) {
    json section = json::object();
    if (recipe.selectable_backend) section["backend"] = "auto";
    if (recipe.has_args_setting) section["args"] = "";
    for (const auto& name : recipe.args_backends) section[std::string(name) + "_args"] = "";
    for (const auto& name : recipe.bin_backends) section[std::string(name) + "_bin"] = "builtin";
    if (recipe.setting_defaults.is_object()) {
        for (const auto& [key, value] : recipe.setting_defaults.items()) section[key] = value;
    }
    return section;
}

const std::vector<std::string>& log_level_names() {
    static const std::vector<std::string> names = {"trace", "debug", "info", "warning", "error", "fatal", "none"};
    return names;
}

bool is_recipe_backend_key(std::string_view section, std::string_view key, std::string_view suffix) {
    if (key.size() <= suffix.size() || key.substr(key.size() - suffix.size()) != suffix) return false;
    const std::string_view backend = key.substr(0, key.size() - suffix.size());
    if (const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section)) {
        const auto& listed = suffix == "_bin" ? recipe->bin_backends : recipe->args_backends;
        if (std::any_of(listed.begin(), listed.end(), [&](const auto& n) { return std::string_view(n) == backend; }))
            return true;
        for (const auto& variant : recipe->backends) {
            if (std::string_view(variant.name) == backend) return true;
        }
    }
    return false;
}

}  // namespace nimbo
