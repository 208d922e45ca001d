/*
 * Defines the row for a chat engine whose two variants share one backend name and differ by
 * operating system and format. make() builds the record and gufo_recipe() caches it, so callers
 * all see the same object.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

// Both backends are named "tessar": a container on Linux, native on Windows.
// The row carries no container launch data of its own.
RecipeDef make() {
    // Because the name "tessar" occurs twice in the variants, it does not identify a row by
    // itself; the operating system is needed too. On Linux it leads to the Container row, on
    // Windows to the Native one. The metadata has a single "tessar" entry, whose text therefore
    // has to suit both.
    return RecipeDef{
        .name = "gufo",
        .display_name = "Gufo",
        .executable = "gufo.exe",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .options =
            {
                {"gufo_args", "--gufo-args", "", "ARGS", "Custom arguments to pass to gufo serve llm", "Gufo Options",
                 true},
            },
        .backends =
            {
                {"tessar",
                 BackendTier::Guest,
                 BackendFormat::Container,
                 {"linux"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Corvane Mirel Lumbra",
                 {}},
                {"tessar",
                 BackendTier::Guest,
                 BackendFormat::Native,
                 {"windows"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Corvane Mirel Lumbra",
                 {}},
            },
        .backend_metadata =
            {
                {"tessar",
                 {"Open-source engine with model-specific Mirel Lumbra kernels, for a handful of top models.",
                  "The Gufo authors", "The Gufo authors", "Apache-2.0", ""}},
            },
        .supported_modes = {"chat"},
        .web_display_name = "Gufo",
        .exposes_metrics = true,
        .tessar_kernel_check = true,
        .has_args_setting = true,
    };
}

}  // namespace

const RecipeDef& gufo_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
