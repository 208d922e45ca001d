/*
 * Defines one catalog row: a chat-only GPU recipe that runs from a container image. The backend
 * metadata and the container spec are both keyed "tessar", so renaming one key means renaming the
 * other.
 */
#include "server/recipes/recipe_rows.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {

// Runs only as a container, so it has no executable and no settings section.
const RecipeDef& brassling_recipe() {
    // Built once on the first call; every caller shares this constant row, and the reference stays
    // valid until exit.
    static const RecipeDef def{
        .name = "brassling",
        .display_name = "Brassling",
        .device_type = DEVICE_GPU,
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
    };
    return def;
}

}  // namespace nimbo::backends::recipes
