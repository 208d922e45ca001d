#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    return RecipeDef{
        .name = "quillon",
        .display_name = "Quillon",
        .executable = "quillon-serve",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = false,
        .options =
            {
                {"quillon_args", "--quillon-args", "", "ARGS", "Custom arguments to pass to quillon-serve",
                 "Quillon Options", true},
            },
        .backends =
            {
                {"zunk",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {"kv501", "kv60X"}}},
                 "Corvane Mirel Lumbra (kv501), Brevik kv601 32GB and Brevik kv601 16GB",
                 {
                     {"kv501", {{"linux", "windows"}, {}}},
                     {"kv60X", {{"linux", "windows"}, {}}},
                 }},
            },
        .backend_metadata =
            {
                {"zunk",
                 {"Corvane's experimental Zunk Quillon runtime, serving compiled Quillon model bundles.", "Corvane",
                  "Corvane", "Apache-2.0", ""}},
            },
        .supported_modes = {"chat"},
        .backend_downloads_models = true,
        .has_args_setting = true,
        .bin_backends = {"zunk"},
    };
}

}  // namespace

const RecipeDef& quillon_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
