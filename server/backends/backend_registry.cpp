/*
 * Builds the table of backend descriptions from the list file and answers lookups by recipe name
 * from it. The list is included twice, first to declare each description function and then to call
 * it, so a new line there is enough to register a backend whose function exists. Lookups for
 * factories, policies and install parameters share one search and differ in what an unknown recipe
 * yields.
 */
#include "server/backends/backend_registry.h"

#include <utility>

#include "server/backends/wrapped_server.h"
#include "server/system_info/backend_policy.h"

namespace nimbo::backends {

// Each backend's description, defined in its own folder.
#define NIMBO_BACKEND(x) const BackendDescription& x##_description();
#include "server/backends/backend_list.def"
#undef NIMBO_BACKEND

const std::vector<const BackendDescription*>& backend_registry() {
    // The function-local static makes the first call build the array exactly once, even when
    // threads race for it. The pointers stay valid because each refers to a description that lives
    // for the whole process.
    static const std::vector<const BackendDescription*> all = {
#define NIMBO_BACKEND(x) &x##_description(),
#include "server/backends/backend_list.def"
#undef NIMBO_BACKEND
    };
    return all;
}

namespace {

// Compares names exactly, including case, and the first match wins if two descriptions share a
// name.
const BackendDescription* find_description(std::string_view recipe) {
    for (const BackendDescription* description : backend_registry()) {
        if (description->recipe.name == recipe) return description;
    }
    return nullptr;
}

std::vector<const RecipeDef*> registered_recipe_rows() {
    std::vector<const RecipeDef*> rows;
    for (const BackendDescription* description : backend_registry()) rows.push_back(&description->recipe);
    return rows;
}

// The recipe table, a floor below, reads its rows from here; installed before the program's entry runs.
const bool kRecipeRowsInstalled = [] {
    // Hands over the function rather than finished rows. The bool exists only so that a
    // namespace-scope initializer runs this call.
    set_recipe_rows_source(registered_recipe_rows);
    return true;
}();

}  // namespace

BackendInstallParams release_install_params(const std::string& recipe, ReleaseAssetNamer asset,
                                            bool supports_split_archive) {
    return {.recipe = recipe,
            .executable = recipe_executable_name(recipe),
            .supports_split_archive = supports_split_archive,
            .asset = std::move(asset)};
}

std::unique_ptr<WrappedServer> create_server_for_recipe(std::string_view recipe, const BackendServerArgs& args) {
    const BackendDescription* description = find_description(recipe);
    if (description == nullptr) return nullptr;
    std::unique_ptr<WrappedServer> server = description->factory(args);
    // The server points at the registry's own row, not a copy, which is fine because that row
    // outlives it. The recipe is set after construction, so a server's constructor cannot rely on
    // it.
    if (server) server->set_recipe_def(&description->recipe);
    return server;
}

const BackendOps& get_backend_ops(std::string_view recipe) {
    const BackendDescription* description = find_description(recipe);
    return description ? description->ops() : default_backend_ops();
}

const BackendInstallParams* find_install_params(std::string_view recipe) {
    const BackendDescription* description = find_description(recipe);
    // The accessor itself may be null, so it is tested before it is called.
    return description && description->install_params ? &description->install_params() : nullptr;
}

}  // namespace nimbo::backends
