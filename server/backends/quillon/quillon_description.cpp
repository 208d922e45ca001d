/*
 * Builds the registry's record of the "quillon" recipe, joining the server class, operations and
 * install parameters from the quillon namespace with a chat-only recipe row. The row offers a
 * single experimental backend, "zunk", and one option for custom arguments. The functions are
 * passed on uncalled, so building the record starts no server.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/quillon/quillon_ops.h"
#include "server/backends/quillon/quillon_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& quillon_description() {
    using namespace recipes;
    // Created on the first call, and the returned reference stays valid from then on. The families
    // "kv501" and "kv60X" stand both in the devices and in family_limits, so a new family has to
    // be considered in both, and in the summary text. Both limits currently repeat the backend's
    // own systems, Linux and Windows.
    static const BackendDescription description{
        .factory = make_backend_server<quillon::QuillonServer>,
        .ops = quillon::quillon_backend_ops,
        .install_params = quillon::quillon_install_params,
        .recipe = RowHead{"quillon", "Quillon", "quillon-serve", DEVICE_GPU}.row({
            .options =
                grouped("Quillon Options", {args_option("quillon", "Custom arguments to pass to quillon-serve")}),
            .backends = {{.name = "zunk",
                          .tier = BackendTier::Experimental,
                          .os = {"linux", "windows"},
                          .devices = {{"corvane_gpu", {"kv501", "kv60X"}}},
                          .device_summary = "Corvane Mirel Lumbra (kv501), Corvane kv601 32GB (Brevik Pro R9700), "
                                            "Corvane kv601 16GB (Brevik RX 9070 XT, Brevik RX 9070)",
                          .family_limits = {{"kv501", {.os = {"linux", "windows"}}},
                                            {"kv60X", {.os = {"linux", "windows"}}}}}},
            .backend_metadata = credited(
                {.author = "Corvane Quillon",
                 .publisher = "Corvane Quillon",
                 .license = "Apache-2.0",
                 .project_url = "https://github.com/Tessar/zunk-system"},
                {{"zunk", "Corvane's experimental Zunk Quillon runtime, serving compiled Quillon model bundles."}}),
            .supported_modes = {"chat"},
            .backend_downloads_models = true,
            .has_args_setting = true,
            .bin_backends = {"zunk"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
