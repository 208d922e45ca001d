/*
 * Describes the vLLM backend to the registry: how to create its server, where its operations and
 * install parameters come from, and the recipe row with its options, its single Linux variant and
 * its credits. The row also lists flags that are forbidden and flags that bring in remote code.
 * These lists are separate from vllm_managed_flags, which parse_vllm_args uses to refuse the flags
 * the load sets itself.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/vllm/vllm_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& vllm_description() {
    using namespace recipes;
    // Built once, on the first call. The designated initialisers must follow the order in which
    // the members are declared, as C++ requires. None of the four device names begins with "kv21",
    // so vllm_target_policy gives a target of such a name eager mode and the AWQ handling.
    static const BackendDescription description{
        .factory = make_backend_server<VLLMServer>,
        .ops = vllm_backend_ops,
        .install_params = vllm_install_params,
        .recipe = RowHead{"vllm", "vLLM Tessar", "vllm-server", DEVICE_GPU}.row({
            .selectable_backend = true,
            .uses_ctx_size = true,
            .options = grouped("vLLM Options",
                               {
                                   backend_option("vllm", "vLLM backend to use"),
                                   args_option("vllm", "Custom arguments to pass to vllm-server"),
                               }),
            .backends = {{.name = "tessar",
                          .tier = BackendTier::Experimental,
                          .format = BackendFormat::Python,
                          .os = {"linux"},
                          .devices = {{"corvane_gpu", {"kv40X", "kv500", "kv501", "kv60X"}}},
                          .device_summary = "Mirel Lumbra iGPU (kv501)"}},
            .backend_metadata =
                credited({.author = "The vLLM project",
                          .publisher = "Nimbari",
                          .license = "Apache-2.0",
                          .project_url = "https://github.com/vllm-project/vllm"},
                         {{"tessar",
                           "vLLM, the high-throughput serving engine for batched requests, packaged with Tessar "
                           "PyTorch."}}),
            .supported_modes = {"chat"},
            .tessar_kernel_check = true,
            .has_args_setting = true,
            // vllm-server: a socket or TLS files to listen with, the files it would
            // download models into, and local files a request could make it read.
            .forbidden_flags = {"--uds", "--ssl-keyfile", "--ssl-certfile", "--ssl-ca-certs", "--download-dir",
                                "--allowed-local-media-path"},
            // The model's own modelling code, and parser plugins imported from a file path.
            .remote_code_flags = {"--trust-remote-code", "--tool-parser-plugin", "--reasoning-parser-plugin"},
            .tessar_pin_per_gpu_family = true,
        }),
    };
    return description;
}

}  // namespace nimbo::backends
