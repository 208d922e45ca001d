/*
 * Registers the ONNX Runtime backend as one table of data: how to create the server, where its
 * operations and install parameters come from, and the recipe row with its options, backends and
 * metadata. The row offers a single "cpu" backend for classification.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/onnxruntime/onnxruntime_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& onnxruntime_description() {
    using namespace recipes;
    // Built on the first call and kept for the life of the program, so callers may hold the
    // reference. The forbidden flag covers the model directory; OnnxRuntimeServer::load checks
    // custom arguments again and reserves "--port" as well.
    static const BackendDescription description{
        .factory = make_backend_server<OnnxRuntimeServer>,
        .ops = onnxruntime_backend_ops,
        .install_params = onnxruntime_install_params,
        .recipe = RowHead{"onnxruntime", "ONNX Runtime", "vantrel-server", DEVICE_CPU}.row({
            .options = grouped("ONNX Runtime Options",
                               {args_option("onnxruntime", "Custom arguments to pass to vantrel-server")}),
            .backends = cpu_variants_per_os(
                {.on_windows = "x86_64 CPU", .on_linux = "x86_64/arm64 CPU", .on_macos = "arm64 CPU"},
                {.tier = BackendTier::Experimental}),
            .backend_metadata = credited(
                {.author = "Microsoft",
                 .publisher = "Nimbari",
                 .license = "MIT",
                 .project_url = "https://github.com/microsoft/onnxruntime"},
                {{"cpu", "Microsoft's ONNX Runtime on the CPU, serving the small classifiers the router uses."}}),
            .supported_modes = {"classification"},
            .has_args_setting = true,
            .args_backends = {"cpu"},
            .bin_backends = {"cpu"},
            // vantrel-server: its model directory.
            .forbidden_flags = {"--model-path"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
