/*
 * Defines the row for an experimental llama-server variant that runs natively on Linux with kv400
 * and kv501 GPUs. make() builds the record and llamacpp_zunk_recipe() keeps the one instance.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // The config section is "zunk", not the recipe name "llamacpp-zunk", so the two strings are
    // not interchangeable. A new GPU family has to be added to the device list and to the summary
    // text, and also to the per-family entries if it should be limited to Linux there like the
    // present two.
    return RecipeDef{
        .name = "llamacpp-zunk",
        .display_name = "Zunk GPU",
        .executable = "llama-server",
        .config_section = "zunk",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .options =
            {
                {"zunk_args", "--zunk-args", "", "ARGS", "Custom arguments to pass to the Zunk llama-server",
                 "Zunk Options", true},
            },
        .backends =
            {
                {"zunk",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux"},
                 {{"corvane_gpu", {"kv400", "kv501"}}},
                 "Corvane GPUs (kv400, kv501)",
                 {
                     {"kv400", {{"linux"}, {}}},
                     {"kv501", {{"linux"}, {}}},
                 }},
            },
        .backend_metadata =
            {
                {"zunk",
                 {"Early access for Corvane's experimental Zunk GPU backend for llama.cpp.",
                  "Corvane and the llama.cpp contributors", "Corvane", "MIT", "https://github.com/ggml-org/llama.cpp"}},
            },
        .supported_modes = {"chat"},
        .exposes_metrics = true,
        .has_args_setting = true,
        .bin_backends = {"zunk"},
    };
}

}  // namespace

const RecipeDef& llamacpp_zunk_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
