#include "server/config/settings_catalog.h"

#include <algorithm>

namespace nimbo {

using nlohmann::json;

json expand_recipe_defaults(const backends::RecipeDef& recipe) { return backends::recipe_default_section(recipe); }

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
