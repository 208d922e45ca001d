#pragma once
// The backend registry: for each recipe of the recipe table, in table order,
// the factory of its backend server, its per-recipe policy and the parameters
// that name its release assets. Built on first use and immutable afterwards,
// so any thread reads it without a lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo {

class ModelManager;
class BackendManager;
class CloudProviderRegistry;
class WrappedServer;
struct ModelInfo;
struct BackendInstallParams;

// What every backend server factory receives; the router fills it. All
// pointers are not owned and may be null.
struct BackendServerArgs {
    std::string log_level{};
    ModelManager* model_manager = nullptr;
    BackendManager* backend_manager = nullptr;
    CloudProviderRegistry* cloud_providers = nullptr;
    const ModelInfo* model = nullptr;  // the model being loaded
};

}  // namespace nimbo

namespace nimbo::backends {

using BackendServerFactory = std::function<std::unique_ptr<WrappedServer>(const BackendServerArgs&)>;

// One recipe's entry; every pointed-to object lives for the whole process.
struct BackendRegistryEntry {
    const RecipeDef* recipe = nullptr;
    BackendServerFactory factory{};
    const BackendInstallParams* install_params = nullptr;  // null for a recipe that installs nothing
    const BackendOps* ops = nullptr;                       // never null
};

// The 21 entries in the order of the recipe table.
const std::vector<BackendRegistryEntry>& backend_registry();

// A new server made by the recipe's factory, with recipe_def set; null for a
// recipe not in the table or a factory that made nothing. A throwing factory's
// exception reaches the caller unchanged.
std::unique_ptr<WrappedServer> create_server_for_recipe(std::string_view recipe, const BackendServerArgs& args);

// The recipe's install parameters; null for an unknown recipe or one that
// installs nothing ("cloud").
const BackendInstallParams* find_install_params(std::string_view recipe);

}  // namespace nimbo::backends
