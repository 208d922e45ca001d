#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/backends/gpu_media/thinksound_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& thinksound_description() {
    using namespace recipes;
    static const BackendDescription description{
        .factory = make_backend_server<ThinkSoundServer>,
        .ops = thinksound_backend_ops,
        .install_params = thinksound_install_params,
        .recipe = ggml_audio_port({
            .name = "thinksound",
            .display_name = "ThinkSound",
            .executable = "ts-server",
            .port = {.engine = "ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML",
                     .upstream = "The ThinkSound authors",
                     .license = "Apache-2.0"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
