/*
 * Keeps one process-wide set of answers behind a mutex, so installing and reading may happen on
 * different threads.
 */
#include "server/recipes/recipe_backend_support.h"

#include <mutex>

namespace nimbo {
namespace {

std::mutex& support_mutex() {
    static std::mutex m;
    return m;
}

RecipeBackendSupport& support_slot() {
    static RecipeBackendSupport support;
    return support;
}

}  // namespace

void set_recipe_backend_support(RecipeBackendSupport support) {
    std::lock_guard lock(support_mutex());
    support_slot() = std::move(support);
}

RecipeBackendSupport recipe_backend_support() {
    std::lock_guard lock(support_mutex());
    return support_slot();
}

std::vector<std::string> recipe_supported_backends(const std::string& recipe) {
    // Works on a copy, so the callback runs with the mutex released and may itself use these
    // functions.
    const RecipeBackendSupport support = recipe_backend_support();
    return support.supported ? support.supported(recipe) : std::vector<std::string>{};
}

}  // namespace nimbo
