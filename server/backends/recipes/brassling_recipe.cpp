/*
 * Builds the constant row for a chat engine that runs from a container image on Linux with a kv501
 * GPU. make() fills in the record, and the public accessor keeps the single copy and hands out a
 * reference to it.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

// Runs only as a container, so it has no executable and no settings section.
RecipeDef make() {
    // The key "tessar" ties the variant, its metadata and its container spec together, so a rename
    // has to reach all three lists.
    return RecipeDef{
        .name = "brassling",
        .display_name = "Brassling",
        .executable = "",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::ExclusiveHost,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .backends =
            {
                {"tessar",
                 BackendTier::Guest,
                 BackendFormat::Container,
                 {"linux"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Corvane Mirel Lumbra",
                 {}},
            },
        .backend_metadata =
            {
                {"tessar",
                 {"Mirel Lumbra engine for AI agents, with kernels purpose-built for each model it runs.", "Brassling",
                  "Brassling", "Proprietary", ""}},
            },
        .supported_modes = {"chat"},
        .web_display_name = "Brassling",
        .tessar_kernel_check = true,
        .streams_from_disk = true,
        .container_specs =
            {
                {"tessar", {"ghcr.io/brassling/brassling-flash-server", {"/dev/dri", "/dev/kfd"}, {}, {}}},
            },
    };
}

}  // namespace

const RecipeDef& brassling_recipe() {
    // Initialised once, on the first call, even if several threads arrive together.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
