/*
 * Builds the record by which the registry knows the "openmoss" recipe: how its server is created,
 * which operations and install parameters it uses, and the options and GPU backends it offers. The
 * factory, operations and install parameters are handed over as functions, not called here. The
 * two PCM options defined here come back at run time in OpenMossServer::pcm_stream_info, which
 * looks them up by the same names.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/openmoss/openmoss_server.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& openmoss_description() {
    using namespace recipes;
    // Built on the first call and shared by later ones. Designated initializers must follow the
    // declaration order of their struct, so a new field can't go just anywhere. "cuda" and
    // "vulkan" appear in the variants, the metadata and bin_backends; a change of backend touches
    // all three.
    static const BackendDescription description{
        .factory = make_backend_server<OpenMossServer>,
        .ops = default_backend_ops,
        .install_params = openmoss_install_params,
        .recipe = RowHead{"openmoss", "OpenMOSS TTS", "moss-tts-server", DEVICE_GPU}.row({
            .selectable_backend = true,
            .options = grouped(
                "Text-to-Speech Options",
                {
                    device_option(
                        "openmoss",
                        "GPU to use: CUDA0, CUDA1, ... or a GPU's uuid from system-info; auto selects automatically"),
                    backend_option("openmoss", "OpenMOSS TTS backend to use"),
                    fixed_option("pcm_sample_rate",
                                 "Sample rate of the PCM this model emits, reported as X-MOSS-Sample-Rate (0 omits the "
                                 "header)"),
                    fixed_option("pcm_channels",
                                 "Channel count of the PCM this model emits, reported as X-MOSS-Channels (0 omits the "
                                 "header)"),
                }),
            .backends = ggml_port_variants({"cuda", "vulkan"}),
            .backend_metadata =
                ggml_port_metadata({.engine = "MOSS speech and sound-effect models in C++/GGML on top of llama.cpp",
                                    .upstream = "The OpenMOSS team",
                                    .license = "Apache-2.0"},
                                   {"cuda", "vulkan"}),
            .supported_modes = {"tts", "audio-generation"},
            .bin_backends = {"vulkan", "cuda"},
            .applies_device_env = true,
        }),
    };
    return description;
}

}  // namespace nimbo::backends
