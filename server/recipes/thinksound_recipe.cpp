/*
 * Fills the shared audio port builder with ThinkSound's own names and credits; the function-local
 * static makes construction thread-safe, and later calls return the same object.
 */
#include "server/recipes/recipe_rows.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {

const RecipeDef& thinksound_recipe() {
    static const RecipeDef def = ggml_audio_port({
        .name = "thinksound",
        .display_name = "ThinkSound",
        .executable = "ts-server",
        .port = {.engine = "ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML",
                 .upstream = "The ThinkSound authors",
                 .license = "Apache-2.0"},
    });
    return def;
}

}  // namespace nimbo::backends::recipes
