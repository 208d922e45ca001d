/*
 * Describes the brassling recipe for the registry: how its server is made, which policy and
 * install parameters it uses, and its row in the recipe table, with one GPU container variant.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/brassling/brassling_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// Runs only as a container, so it has no executable and no settings section.
const BackendDescription& brassling_description() {
    using namespace recipes;
    // Built once, on the first call, and shared by reference afterwards. The recipe name and the
    // "tessar" key must match the constants in brassling_server.cpp, which uses them to look up
    // the container spec and the image reference when it loads a model.
    static const BackendDescription description{
        .factory = make_backend_server<BrasslingServer>,
        .ops = brassling_backend_ops,
        .install_params = brassling_install_params,
        .recipe = RowHead{"brassling", "Brassling", "", DEVICE_GPU}.row({
            .slot_policy = SlotPolicy::ExclusiveHost,
            .uses_ctx_size = true,
            .backends = {lumbra_variant({})},
            .backend_metadata = credited(
                {.author = "Brassling", .publisher = "Brassling", .license = "Proprietary"},
                {{"tessar", "Mirel Lumbra engine for AI agents, with kernels purpose-built for each model it runs."}}),
            .supported_modes = {"chat"},
            .web_display_name = "Brassling",
            .tessar_kernel_check = true,
            .streams_from_disk = true,
            .container_specs = {{"tessar", gpu_container("ghcr.io/brassling/brassling-flash-server")}},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
