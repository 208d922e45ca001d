#include "server/backends/backend_registry.h"
#include "server/backends/brassling/brassling_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {
namespace {

// Runs only as a container, so it has no executable and no settings section.
const RecipeDef& brassling_recipe() {
    static const RecipeDef def = RowHead{"brassling", "Brassling", "", DEVICE_GPU}.row({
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
    });
    return def;
}

}  // namespace
}  // namespace nimbo::backends::recipes

namespace nimbo::backends {

const BackendDescription& brassling_description() {
    static const BackendDescription description{.recipe = recipes::brassling_recipe,
                                                .factory = make_backend_server<BrasslingServer>,
                                                .ops = brassling_backend_ops,
                                                .install_params = brassling_install_params};
    return description;
}

}  // namespace nimbo::backends
