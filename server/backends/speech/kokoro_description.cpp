/*
 * Describes the Kokoro backend to the registry: one constant record ties the server factory, the
 * checkpoint operations and the install parameters to the recipe row with its variants, credits
 * and modes.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/speech/kokoro_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& kokoro_description() {
    using namespace recipes;
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference. Initialisation of a local static is thread-safe.
    static const BackendDescription description{
        .factory = make_backend_server<KokoroServer>,
        .ops = kokoro_backend_ops,
        .install_params = kokoro_install_params,
        .recipe = RowHead{"kokoro", "Kokoro", "koko.exe", DEVICE_CPU}.row({
            .backends = {metal_variant(), x86_cpu_variant()},
            .backend_metadata = credited(
                {.author = "Lucas Jin and the Kokoros contributors",
                 .publisher = "Nimbari",
                 .license = "Apache-2.0",
                 .project_url = "https://github.com/lucasjinreal/Kokoros"},
                {
                    {"metal", "Kokoros, a Rust runtime for the Kokoro text-to-speech model, on Apple Silicon."},
                    {"cpu", "Kokoros, a Rust runtime for the Kokoro text-to-speech model, on the CPU."},
                }),
            .supported_modes = {"tts"},
            .bin_backends = {"cpu"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
