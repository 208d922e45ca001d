#pragma once
// The backend registry: every backend's whole description, one per recipe, in
// the order of the recipe table, which takes its rows from here. Each backend's
// folder returns its description from one function (<x>/<x>_description.cpp);
// backend_list.def names those functions, one line per backend, and the registry
// is the array built from that list. Built on first use and
// immutable afterwards, so any thread reads it without a lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo {

class ModelManager;
class BackendManager;
class CloudProviderRegistry;
class WrappedServer;
struct ModelInfo;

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

using BackendServerFactory = std::unique_ptr<WrappedServer> (*)(const BackendServerArgs&);

// A backend's whole description: the accessors of its factory, ops and install
// parameters, each part built on its first use, and its row of the recipe
// table, built with the description on the registry's first use. All live for
// the whole process.
struct BackendDescription {
    BackendServerFactory factory = nullptr;
    const BackendOps& (*ops)() = nullptr;                       // default_backend_ops without a policy of its own
    const BackendInstallParams& (*install_params)() = nullptr;  // null for a recipe that starts no program of its own
    RecipeDef recipe{};
};

// The factory of a server built from the log level and the two managers, as
// most backends' servers are.
template <typename Server>
std::unique_ptr<WrappedServer> make_backend_server(const BackendServerArgs& args) {
    return std::make_unique<Server>(args.log_level, args.model_manager, args.backend_manager);
}

// The install parameters of a recipe installed from release assets: its
// program is the executable its row names (recipe_executable_name), and
// `asset` names the release file of a variant and version.
BackendInstallParams release_install_params(const std::string& recipe, ReleaseAssetNamer asset,
                                            bool supports_split_archive = false);

// Every backend, in the order of the recipe table.
const std::vector<const BackendDescription*>& backend_registry();

// A new server made by the recipe's factory, with recipe_def set; null for a
// recipe not in the table or a factory that made nothing. A throwing factory's
// exception reaches the caller unchanged.
std::unique_ptr<WrappedServer> create_server_for_recipe(std::string_view recipe, const BackendServerArgs& args);

// The recipe's install parameters; null for an unknown recipe or one that
// installs nothing ("cloud").
const BackendInstallParams* find_install_params(std::string_view recipe);

}  // namespace nimbo::backends
