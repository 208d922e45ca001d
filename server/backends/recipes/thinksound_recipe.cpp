/*
 * Describes the ThinkSound audio generation backend, with helpers producing the option, variant
 * and credit rows from short lists of names, and returns one constant record built on first use.
 */
#include "server/backends/recipes/recipe_rows.h"
#include "server/backends/recipes/row_builders.h"

namespace nimbo::backends::recipes {

const RecipeDef& thinksound_recipe() {
    // The names "cuda", "vulkan" and "tessar" are given three times: to the variant helper, to the
    // metadata helper and in bin_backends. Add or remove a variant in all three, or the tables
    // disagree.
    static const RecipeDef def{
        .name = "thinksound",
        .display_name = "ThinkSound",
        .executable = "ts-server",
        .device_type = DEVICE_GPU,
        .selectable_backend = true,
        .options = grouped("Audio Generation Options",
                           {
                               device_option("thinksound", kGpuChoiceHelp),
                               backend_option("thinksound", "ThinkSound backend to use"),
                           }),
        .backends = ggml_port_variants({"cuda", "vulkan", "tessar"}),
        .backend_metadata =
            ggml_port_metadata({.engine = "ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML",
                                .upstream = "The ThinkSound authors",
                                .license = "Apache-2.0"},
                               {"cuda", "vulkan", "tessar"}),
        .supported_modes = {"audio-generation"},
        .tessar_channels = {"stable"},
        .bin_backends = {"vulkan", "tessar", "cuda"},
        .applies_device_env = true,
    };
    return def;
}

}  // namespace nimbo::backends::recipes
