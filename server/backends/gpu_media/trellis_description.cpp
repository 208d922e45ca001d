#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/backends/gpu_media/trellis_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& trellis_description() {
    using namespace recipes;
    static const BackendDescription description{
        .factory = make_backend_server<TrellisServer>,
        .ops = trellis_backend_ops,
        .install_params = trellis_install_params,
        .recipe = RowHead{"trellis", "TRELLIS.2", "trellis-server", DEVICE_GPU}.row({
            .selectable_backend = true,
            .options = grouped("3D Generation Options",
                               {
                                   device_option("trellis", kGpuChoiceHelp),
                                   backend_option("trellis", "Trellis backend to use"),
                                   args_option("trellis", "Custom arguments to pass to trellis-server"),
                               }),
            .backends = ggml_port_variants({"cuda12", "cuda", "vulkan", "tessar"}),
            .backend_metadata = ggml_port_metadata({.engine = "Microsoft's TRELLIS.2 image-to-3D pipeline in C++/GGML",
                                                    .upstream = "Microsoft (TRELLIS.2)",
                                                    .license = "MIT"},
                                                   {"cuda12", "cuda", "vulkan", "tessar"}),
            .supported_modes = {"3d"},
            .tessar_channels = {"stable"},
            .has_args_setting = true,
            .bin_backends = {"vulkan", "tessar", "cuda", "cuda12"},
            .applies_device_env = true,
            // trellis-server: its model directory.
            .forbidden_flags = {"-m", "--models"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
