/*
 * Works out which backend keys a recipe's section may hold. The check of one key and the listing
 * of them all find the recipe by section and take its names from one helper, so the two agree.
 */
#include "server/config/settings_catalog.h"

#include <algorithm>

namespace nimbo {

using nlohmann::json;

namespace {

// The backend names a key of the recipe's section may carry before `suffix`:
// those the recipe lists for the suffix, then its variants (a name may repeat).
std::vector<std::string_view> backend_names(const backends::RecipeDef& recipe, std::string_view suffix) {
    // The views borrow their text from `recipe`, so they must not outlive it. Any suffix other
    // than "_bin" selects the argument list.
    std::vector<std::string_view> names;
    for (const auto& name : suffix == "_bin" ? recipe.bin_backends : recipe.args_backends) names.emplace_back(name);
    for (const auto& variant : recipe.backends) names.emplace_back(variant.name);
    return names;
}

}  // namespace

json expand_recipe_defaults(const backends::RecipeDef& recipe) { return backends::recipe_default_section(recipe); }

bool is_recipe_backend_key(std::string_view section, std::string_view key, std::string_view suffix) {
    // A key no longer than the suffix has no backend name, and the subtraction could wrap below
    // zero. With "_args", "cpu_args" leaves 8 - 5 = 3 characters, "cpu".
    if (key.size() <= suffix.size() || key.substr(key.size() - suffix.size()) != suffix) return false;
    const std::string_view backend = key.substr(0, key.size() - suffix.size());
    const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section);
    if (recipe == nullptr) return false;
    const std::vector<std::string_view> names = backend_names(*recipe, suffix);
    return std::find(names.begin(), names.end(), backend) != names.end();
}

std::vector<std::string> recipe_backend_keys(std::string_view section, std::string_view suffix) {
    std::vector<std::string> keys;
    const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section);
    if (recipe == nullptr) return keys;
    for (const std::string_view name : backend_names(*recipe, suffix)) {
        std::string key = std::string(name) + std::string(suffix);
        // A name both listed for the suffix and used by a variant keeps its first position.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace nimbo
