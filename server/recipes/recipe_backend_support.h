#pragma once
// What this machine offers a recipe's backend, which only system_info/ knows;
// it installs the answers at start-up, and the settings' validation and the
// load options' defaults ask them here. `supported`: the usable backends in
// preference order; `variant_for_this_os`: an installed backend variant of
// this operating system that the list leaves out. Until installed, no recipe
// has a usable backend.

#include <functional>
#include <string>
#include <vector>

namespace nimbo {

struct RecipeBackendSupport {
    std::function<std::vector<std::string>(const std::string& recipe)> supported{};
    std::function<bool(const std::string& recipe, const std::string& backend)> variant_for_this_os{};
};

void set_recipe_backend_support(RecipeBackendSupport support);

// A copy of the installed answers (empty functions until installed).
RecipeBackendSupport recipe_backend_support();

// `supported` asked for the recipe; empty until installed.
std::vector<std::string> recipe_supported_backends(const std::string& recipe);

}  // namespace nimbo
