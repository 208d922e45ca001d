#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/backends/gpu_media/thinksound_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends::recipes {
namespace {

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

}  // namespace
}  // namespace nimbo::backends::recipes

namespace nimbo::backends {

const BackendDescription& thinksound_description() {
    static const BackendDescription description{.recipe = recipes::thinksound_recipe,
                                                .factory = make_backend_server<ThinkSoundServer>,
                                                .ops = thinksound_backend_ops,
                                                .install_params = thinksound_install_params};
    return description;
}

}  // namespace nimbo::backends
