#pragma once
// The vocabulary of the settings document: each recipe's default section,
// the backend key forms of a section and the accepted log level names.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/recipe_catalog.h"

namespace nimbo {

// The default section of one recipe; an empty object when it contributes nothing.
nlohmann::json expand_recipe_defaults(const backends::RecipeDef& recipe);

// "trace", "debug", "info", "warning", "error", "fatal", "none".
const std::vector<std::string>& log_level_names();

// True when `key` is a backend name followed by `suffix` ("_args" or "_bin")
// that the recipe of `section` lists for that suffix or names as a variant.
bool is_recipe_backend_key(std::string_view section, std::string_view key, std::string_view suffix);

}  // namespace nimbo
