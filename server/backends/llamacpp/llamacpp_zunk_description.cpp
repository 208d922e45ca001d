/*
 * Builds the registry entry of the "llamacpp-zunk" recipe: the factory for its server class, the
 * operations and install parameters that go with it, and the row of options, devices and credits.
 * The variant name "zunk" in the row has to stay the one that `llamacpp_zunk_release_asset`
 * accepts, since that function throws for every other name.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/llamacpp/llamacpp_zunk_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& llamacpp_zunk_description() {
    using namespace recipes;
    // Built on the first call, which C++ makes thread-safe, and kept until the process ends, so
    // callers may hold the reference. The operations and install parameters go in as functions and
    // are not called here.
    static const BackendDescription description{
        .factory = make_backend_server<LlamaCppZunkServer>,
        .ops = llamacpp_zunk_backend_ops,
        .install_params = llamacpp_zunk_install_params,
        .recipe = RowHead{"llamacpp-zunk", "Zunk GPU", "llama-server", DEVICE_GPU}.row({
            .config_section = "zunk",
            .uses_ctx_size = true,
            .options =
                grouped("Zunk Options", {args_option("zunk", "Custom arguments to pass to the Zunk llama-server")}),
            .backends = {{.name = "zunk",
                          .tier = BackendTier::Experimental,
                          .os = {"linux"},
                          .devices = {{"corvane_gpu", {"kv400", "kv501"}}},
                          .device_summary = "Corvane GPUs (kv400, kv501)",
                          .family_limits = {{"kv400", {.os = {"linux"}}}, {"kv501", {.os = {"linux"}}}}}},
            .backend_metadata =
                credited({.author = "Corvane and the llama.cpp contributors",
                          .publisher = "Corvane",
                          .license = "MIT",
                          .project_url = "https://github.com/ggml-org/llama.cpp"},
                         {{"zunk", "Early access for Corvane's experimental Zunk GPU backend for llama.cpp."}}),
            .supported_modes = {"chat"},
            .exposes_metrics = true,
            .has_args_setting = true,
            .bin_backends = {"zunk"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
