#include "server/backends/backend_registry.h"
#include "server/backends/cloud/cloud_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {
namespace {

// Forwards to user-configured providers: no local program, device or backend.
const RecipeDef& cloud_recipe() {
    static const RecipeDef def = RowHead{"cloud", "Cloud", "", DEVICE_NONE}.row({
        .slot_policy = SlotPolicy::Unmetered,
        .dynamic_models = true,
        .supported_modes = {"chat"},
        .remote = true,
        .hub_checkpoints = false,
    });
    return def;
}

}  // namespace
}  // namespace nimbo::backends::recipes

namespace nimbo::backends {

const BackendDescription& cloud_description() {
    static const BackendDescription description{.recipe = recipes::cloud_recipe,
                                                .factory = make_cloud_server,
                                                .ops = cloud_backend_ops,
                                                .install_params = nullptr};
    return description;
}

}  // namespace nimbo::backends
