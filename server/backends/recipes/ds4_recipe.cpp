/*
 * Defines the row for ds4-server, a chat engine offered as a Linux container for kv501 GPUs.
 * make() assembles the option, variant, metadata and container entries, and ds4_recipe() stores
 * the result for the life of the program.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // The container spec is found under the same "tessar" key as the variant, and besides the two
    // device nodes it names the SYS_PTRACE capability. The ds4_args option and has_args_setting
    // belong together: both say that this server takes custom arguments.
    return RecipeDef{
        .name = "ds4",
        .display_name = "DwarfStar4",
        .executable = "ds4-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .options =
            {
                {"ds4_args", "--ds4-args", "", "ARGS", "Custom arguments to pass to ds4-server", "DS4 Options", true},
            },
        .backends =
            {
                {"tessar",
                 BackendTier::Guest,
                 BackendFormat::Container,
                 {"linux"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Prebuilt ds4 for Corvane Mirel Lumbra",
                 {}},
            },
        .backend_metadata =
            {
                {"tessar",
                 {"DwarfStar, a self-contained DeepSeek V4 engine that streams weights from SSD when they do not fit "
                  "in memory.",
                  "The DwarfStar authors", "Mirel Lumbra community toolboxes", "MIT", ""}},
            },
        .supported_modes = {"chat"},
        .tessar_kernel_check = true,
        .has_args_setting = true,
        .streams_from_disk = true,
        .container_specs =
            {
                {"tessar",
                 {"ghcr.io/lumbra-community/mirel-lumbra-ds4-toolbox", {"/dev/dri", "/dev/kfd"}, {"SYS_PTRACE"}, {}}},
            },
    };
}

}  // namespace

const RecipeDef& ds4_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
