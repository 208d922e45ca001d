/*
 * Defines the ACE-Step recipe as one RecipeDef, built by ggml_audio_port on the first call and
 * returned by reference, so callers share a single constant definition.
 */
#include "server/recipes/recipe_rows.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {

const RecipeDef& acestep_recipe() {
    static const RecipeDef def = ggml_audio_port({
        .name = "acestep",
        .display_name = "ACE-Step",
        .executable = "ace-server",
        .port = {.engine = "ACE-Step 1.5 music generation in C++/GGML",
                 .upstream = "The ACE-Step authors",
                 .license = "Apache-2.0"},
    });
    return def;
}

}  // namespace nimbo::backends::recipes
