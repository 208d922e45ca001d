/*
 * Describes the acestep recipe to the backend registry: ggml_audio_port builds the row from the
 * names and credits given here, while the server factory, operations and install parameters are
 * named beside it.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/acestep_server.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& acestep_description() {
    using namespace recipes;
    // Initialised once, on the first call; the returned reference stays valid afterwards.
    static const BackendDescription description{
        .factory = make_backend_server<AceStepServer>,
        .ops = acestep_backend_ops,
        .install_params = acestep_install_params,
        .recipe = ggml_audio_port({
            .name = "acestep",
            .display_name = "ACE-Step",
            .executable = "ace-server",
            .port = {.engine = "ACE-Step 1.5 music generation in C++/GGML",
                     .upstream = "The ACE-Step authors",
                     .license = "Apache-2.0"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
