/*
 * Ties the Tessar FPX recipe to the code that serves it: a factory for the server class, functions
 * that give its operations and install parameters, and the row with its options, credits, modes
 * and container image. The operations and install functions are named here but not called, so
 * building the description does not run them.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/tessarfpx/tessarfpx_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& tessarfpx_description() {
    using namespace recipes;
    // Built on the first call and shared by later ones. The texts "tessarfpx" and "tessar" are
    // also the ones the server passes to its image and container lookups, so they have to change
    // together.
    static const BackendDescription description{
        .factory = make_backend_server<TessarFpxServer>,
        .ops = tessarfpx_backend_ops,
        .install_params = tessarfpx_install_params,
        .recipe = RowHead{"tessarfpx", "Tessar FPX", "llama-server", DEVICE_GPU}.row({
            .uses_ctx_size = true,
            .options = grouped("Tessar FPX Options",
                               {args_option("tessarfpx", "Custom arguments to pass to the Tessar FPX llama-server")}),
            .backends = {lumbra_variant({})},
            .backend_metadata = credited(lumbra_toolbox_credits("The Tessar FPX fork maintainers"),
                                         {{"tessar",
                                           "llama.cpp fork adding the TessarFP4, FP6 and FP8 weight formats and "
                                           "MTP drafting for Corvane GPUs."}}),
            .supported_modes = {"chat"},
            .web_display_name = "Tessar FPX",
            .exposes_metrics = true,
            .tessar_kernel_check = true,
            .has_args_setting = true,
            .container_specs = {{"tessar", gpu_container(kLumbraLlamacppImage)}},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
