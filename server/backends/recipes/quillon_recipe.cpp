/*
 * Describes the Quillon chat backend in one constant record, built on the first call and returned
 * by reference. Helpers fill in the option group and the credits, and the name "zunk" ties the
 * backend row, its credit line and the binary list together.
 */
#include "server/backends/recipes/recipe_rows.h"
#include "server/backends/recipes/row_builders.h"

namespace nimbo::backends::recipes {

const RecipeDef& quillon_recipe() {
    // The families "kv501" and "kv60X" are written twice, in devices and as keys of family_limits,
    // so keep both lists in step.
    static const RecipeDef def{
        .name = "quillon",
        .display_name = "Quillon",
        .executable = "quillon-serve",
        .device_type = DEVICE_GPU,
        .options = grouped("Quillon Options", {args_option("quillon", "Custom arguments to pass to quillon-serve")}),
        .backends = {{.name = "zunk",
                      .tier = BackendTier::Experimental,
                      .os = {"linux", "windows"},
                      .devices = {{"corvane_gpu", {"kv501", "kv60X"}}},
                      .device_summary = "Corvane Mirel Lumbra (kv501), Brevik kv601 32GB and Brevik kv601 16GB",
                      .family_limits = {{"kv501", {.os = {"linux", "windows"}}},
                                        {"kv60X", {.os = {"linux", "windows"}}}}}},
        .backend_metadata = credited(
            {.author = "Corvane", .publisher = "Corvane", .license = "Apache-2.0"},
            {{"zunk", "Corvane's experimental Zunk Quillon runtime, serving compiled Quillon model bundles."}}),
        .supported_modes = {"chat"},
        .backend_downloads_models = true,
        .has_args_setting = true,
        .bin_backends = {"zunk"},
    };
    return def;
}

}  // namespace nimbo::backends::recipes
