/*
 * Describes a llama.cpp fork for chat that comes as a Linux container, unlike the native recipes
 * beside it. The builder fills one record, and the accessor keeps it as a shared constant.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // The key "tessar" links three tables: the backend row with the Container format, its
    // metadata, and the container_specs entry with the image and the two device paths. Renaming it
    // in one table would leave the container row without its spec or its credits.
    return RecipeDef{
        .name = "tessarfpx",
        .display_name = "Tessar FPX",
        .executable = "llama-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .options =
            {
                {"tessarfpx_args", "--tessarfpx-args", "", "ARGS",
                 "Custom arguments to pass to the Tessar FPX llama-server", "Tessar FPX Options", true},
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
            },
        .backend_metadata =
            {
                {"tessar",
                 {"llama.cpp fork adding the TessarFP4, FP6 and FP8 weight formats and MTP drafting for Corvane GPUs.",
                  "The Tessar FPX fork maintainers", "Mirel Lumbra community toolboxes", "MIT", ""}},
            },
        .supported_modes = {"chat"},
        .web_display_name = "Tessar FPX",
        .exposes_metrics = true,
        .tessar_kernel_check = true,
        .has_args_setting = true,
        .container_specs =
            {
                {"tessar",
                 {"ghcr.io/lumbra-community/mirel-lumbra-llamacpp-toolboxes", {"/dev/dri", "/dev/kfd"}, {}, {}}},
            },
    };
}

}  // namespace

const RecipeDef& tessarfpx_recipe() {
    // Initialized once, on the first call, even when several threads arrive together.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
