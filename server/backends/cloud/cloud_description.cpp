/*
 * Builds the cloud recipe's description on the first call and hands out that same object
 * afterwards; what it does at run time lies behind the factory and ops functions it points to.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/cloud/cloud_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// Forwards to user-configured providers: no local program, device or backend.
const BackendDescription& cloud_description() {
    using namespace recipes;
    // Static, so the returned reference stays valid after the call.
    static const BackendDescription description{
        .factory = make_cloud_server,
        .ops = cloud_backend_ops,
        .install_params = nullptr,
        .recipe = RowHead{"cloud", "Cloud", "", DEVICE_NONE}.row({
            .slot_policy = SlotPolicy::Unmetered,
            .dynamic_models = true,
            .supported_modes = {"chat"},
            .remote = true,
            .hub_checkpoints = false,
        }),
    };
    return description;
}

}  // namespace nimbo::backends
