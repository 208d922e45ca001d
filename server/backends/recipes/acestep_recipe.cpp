/*
 * Describes the ace-server music backend as one constant record, built on the first call and
 * shared by reference with later callers. The option, variant and metadata rows come from shared
 * builder helpers instead of being spelled out field by field. The same three backend names feed
 * the variants, the metadata and the binary list, so adding or renaming a variant means touching
 * all three.
 */
#include "server/backends/recipes/recipe_rows.h"
#include "server/backends/recipes/row_builders.h"

namespace nimbo::backends::recipes {

const RecipeDef& acestep_recipe() {
    static const RecipeDef def{
        .name = "acestep",
        .display_name = "ACE-Step",
        .executable = "ace-server",
        .device_type = DEVICE_GPU,
        .selectable_backend = true,
        .options = grouped("Audio Generation Options",
                           {
                               device_option("acestep", kGpuChoiceHelp),
                               backend_option("acestep", "ACE-Step backend to use"),
                           }),
        .backends = ggml_port_variants({"cuda", "vulkan", "tessar"}),
        .backend_metadata = ggml_port_metadata({.engine = "ACE-Step 1.5 music generation in C++/GGML",
                                                .upstream = "The ACE-Step authors",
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
