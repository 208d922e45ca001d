#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

// Forwards to user-configured providers: no local program, device or backend.
RecipeDef make() {
    return RecipeDef{
        .name = "cloud",
        .display_name = "Cloud",
        .executable = "",
        .device_type = DEVICE_NONE,
        .slot_policy = SlotPolicy::Unmetered,
        .selectable_backend = false,
        .uses_ctx_size = false,
        .dynamic_models = true,
        .supported_modes = {"chat"},
    };
}

}  // namespace

const RecipeDef& cloud_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
