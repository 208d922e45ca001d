/*
 * Describes the Moonshine backend to the registry: one constant record ties the server factory,
 * the default operations and the install parameters to the recipe row. Besides variants and
 * credits, the row declares the custom-argument option whose value MoonshineServer::load reads as
 * "moonshine_args".
 */
#include "server/backends/backend_registry.h"
#include "server/backends/speech/moonshine_server.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& moonshine_description() {
    using namespace recipes;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The flags forbidden at its end are ones load sets itself; it checks custom
    // arguments again against its own reserved set before the child starts.
    static const BackendDescription description{
        .factory = make_backend_server<MoonshineServer>,
        .ops = default_backend_ops,
        .install_params = moonshine_install_params,
        .recipe = RowHead{"moonshine", "Moonshine", "moonshine-server", DEVICE_CPU}.row({
            .options = grouped("Moonshine Options",
                               {args_option("moonshine", "Custom arguments to pass to moonshine-server")}),
            .backends = cpu_variants_per_os(
                {.on_windows = "x86_64/arm64 CPU", .on_linux = "x86_64/arm64 CPU", .on_macos = "x86_64/arm64 CPU"},
                {.format = BackendFormat::Python}),
            .backend_metadata = credited(
                {.author = "Useful Sensors",
                 .publisher = "Useful Sensors",
                 .license = "MIT",
                 .project_url = "https://github.com/usefulsensors/moonshine"},
                {{"cpu", "Moonshine speech recognition on the CPU, small and fast enough for live transcription."}}),
            .supported_modes = {"transcription"},
            .implied_labels = {"realtime-transcription"},
            .has_args_setting = true,
            .args_backends = {"cpu"},
            .bin_backends = {"cpu"},
            // moonshine-server: its model and its streaming port.
            .forbidden_flags = {"--model-path", "--model-arch", "--tcp-port"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
