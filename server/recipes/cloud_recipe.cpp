#include "server/recipes/recipe_rows.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {

// Forwards to user-configured providers: no local program, device or backend.
const RecipeDef& cloud_recipe() {
    static const RecipeDef def{
        .name = "cloud",
        .display_name = "Cloud",
        .slot_policy = SlotPolicy::Unmetered,
        .dynamic_models = true,
        .supported_modes = {"chat"},
    };
    return def;
}

}  // namespace nimbo::backends::recipes
