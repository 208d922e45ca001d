#include "server/backends/backend_registry.h"
#include "server/backends/gufo/gufo_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// Both backends are named "tessar": a container on Linux, native on Windows.
// The row carries no container launch data of its own.
const BackendDescription& gufo_description() {
    using namespace recipes;
    static const BackendDescription description{
        .factory = make_backend_server<GufoServer>,
        .ops = gufo_backend_ops,
        .install_params = gufo_install_params,
        .recipe = RowHead{"gufo", "Gufo", "gufo.exe", DEVICE_GPU}.row({
            .uses_ctx_size = true,
            .options = grouped("Gufo Options", {args_option("gufo", "Custom arguments to pass to gufo serve llm")}),
            .backends = {lumbra_variant({}), lumbra_variant({.format = BackendFormat::Native, .os = {"windows"}})},
            .backend_metadata =
                credited({.author = "The Gufo authors", .publisher = "The Gufo authors", .license = "Apache-2.0"},
                         {{"tessar",
                           "Open-source engine with model-specific Mirel Lumbra kernels, for a handful of top "
                           "models."}}),
            .supported_modes = {"chat"},
            .web_display_name = "Gufo",
            .exposes_metrics = true,
            .tessar_kernel_check = true,
            .has_args_setting = true,
            // gufo: its model, projector and draft files, and the short address flags.
            .forbidden_flags = {"-m", "--model", "--mmproj", "--dflash-model", "--dspark-model", "--mtp-model", "-i",
                                "-p"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
