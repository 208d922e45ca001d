/*
 * Assembles the ds4 entry for the backend registry: how the server object is made, where its
 * operations and install parameters come from, and the recipe row with its options, modes and
 * container image.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/ds4/ds4_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& ds4_description() {
    using namespace recipes;
    // Built on the first call and kept from then on, so callers may hold the reference. The
    // "tessar" key of container_specs is the same text Ds4Server::load passes to
    // find_container_spec; a rename has to change both.
    static const BackendDescription description{
        .factory = make_backend_server<Ds4Server>,
        .ops = ds4_backend_ops,
        .install_params = ds4_install_params,
        .recipe = RowHead{"ds4", "DwarfStar4", "ds4-server", DEVICE_GPU}.row({
            .uses_ctx_size = true,
            .options = grouped("DS4 Options", {args_option("ds4", "Custom arguments to pass to ds4-server")}),
            .backends = {lumbra_variant({.summary = "Prebuilt ds4 for Corvane Mirel Lumbra"})},
            .backend_metadata = credited(lumbra_toolbox_credits("The DwarfStar authors"),
                                         {{"tessar",
                                           "DwarfStar, a self-contained DeepSeek V4 engine that streams weights "
                                           "from SSD when they do not fit in memory."}}),
            .supported_modes = {"chat"},
            .tessar_kernel_check = true,
            .has_args_setting = true,
            .streams_from_disk = true,
            .container_specs = {{"tessar",
                                 gpu_container("ghcr.io/lumbra-community/mirel-lumbra-ds4-toolbox", {"SYS_PTRACE"})}},
            // ds4-server: its model and draft files (a container is given only those).
            .forbidden_flags = {"-m", "--model", "--mtp-model"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
