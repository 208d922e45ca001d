#pragma once
// The recipe vocabulary of the settings document: each recipe's default
// section and the backend key forms of a section (the settings themselves are
// rows of settings_table.h).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/recipe_catalog.h"

namespace nimbo {

// The default section of one recipe; an empty object when it contributes nothing.
nlohmann::json expand_recipe_defaults(const backends::RecipeDef& recipe);

// True when `key` is a backend name followed by `suffix` ("_args" or "_bin")
// that the recipe of `section` lists for that suffix or names as a variant.
bool is_recipe_backend_key(std::string_view section, std::string_view key, std::string_view suffix);

// Every key is_recipe_backend_key accepts for `section` and `suffix`, in the
// recipe's order, each once; empty for a section of no recipe.
std::vector<std::string> recipe_backend_keys(std::string_view section, std::string_view suffix);

}  // namespace nimbo
