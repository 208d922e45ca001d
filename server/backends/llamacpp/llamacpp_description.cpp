/*
 * Gives the rest of the server one constant record of the llama.cpp backend: how to make its
 * server object, where to find its file operations and install parameters, and the recipe data
 * with options, variants, credits, modes and containers. The record holds data and function names
 * only, so the work behind them runs in the other llamacpp files when a caller uses them. Variants
 * are tied together by their text: the same name keys the variant list, the metadata, the argument
 * and binary settings and the container table. A variant renamed in one of these tables has to be
 * renamed in the others.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/llamacpp/llamacpp_install.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// The record is a function-local static, so it is built on the first call, by exactly one thread
// even when several call at once, and lives until the process ends. Callers may therefore keep the
// reference. Building on demand also avoids depending on the order in which globals of other
// source files are initialised.
const BackendDescription& llamacpp_description() {
    using namespace recipes;
    // Designated initialisers have to stand in the order in which the struct declares its fields,
    // so a new entry goes at its declared place, and a field left out keeps its default. The ops
    // and install parameters are named without being called, so neither is built here. "tessar" is
    // listed without a channel: apply_tessar_channel adds it later, so with the channel "nightly"
    // the key becomes "tessar-nightly", which is the text that the release asset and launch code
    // compare. "kerrow" and "lumbrabox" are also compared by name in llamacpp_default_args, which
    // gives them larger batch defaults.
    static const BackendDescription description{
        .factory = make_backend_server<LlamaCppServer>,
        .ops = llamacpp::llamacpp_backend_ops,
        .install_params = llamacpp::llamacpp_install_params,
        .recipe =
            {
                .name = "llamacpp",
                .display_name = "Llama.cpp GPU",
                .executable = "llama-server.exe",
                .device_type = DEVICE_GPU,
                .selectable_backend = true,
                .uses_ctx_size = true,
                .options = grouped(
                    "Llama.cpp Backend Options",
                    {
                        backend_option("llamacpp", "LlamaCpp backend to use"),
                        device_option("llamacpp", "Comma-separated list of accelerator devices to use (e.g. Vulkan0)"),
                        args_option("llamacpp", "Custom arguments to pass to llama-server"),
                    }),
                .backends =
                    {
                        {.name = "system",
                         .os = {"linux"},
                         .devices = {{"cpu", {"arm64", "x86_64"}}},
                         .device_summary = "x86_64/ARM64 CPU, GPU"},
                        metal_variant(),
                        turing_cuda_variant(),
                        {.name = "vulkan",
                         .os = {"linux", "windows"},
                         .devices = {{"corvane_gpu", {}}, {"cpu", {"arm64", "x86_64"}}},
                         .device_summary = "x86_64 CPU, Corvane iGPU, Corvane dGPU; ARM64 CPU/GPU (Linux)"},
                        // The four data-centre families only on Linux, and kv213 only on the stable channel.
                        {.name = "tessar",
                         .os = {"linux", "windows"},
                         .devices = {{"corvane_gpu",
                                      {"kv210", "kv211", "kv212", "kv213", "kv30X", "kv40X", "kv500", "kv501", "kv502",
                                       "kv60X"}}},
                         .device_summary = "Corvane GPUs supported by Tessar",
                         .family_limits = {{"kv210", {.os = {"linux"}}},
                                           {"kv211", {.os = {"linux"}}},
                                           {"kv212", {.os = {"linux"}}},
                                           {"kv213", {.os = {"linux"}, .channels = {"stable"}}}}},
                        {.name = "cpu",
                         .os = {"linux", "windows"},
                         .devices = {{"cpu", {"arm64", "x86_64"}}},
                         .device_summary = "x86_64 CPU; ARM64 CPU (Linux)"},
                        lumbra_variant({.name = "kerrow", .summary = "Corvane Mirel Lumbra (Vulkan performance fork)"}),
                        lumbra_variant(
                            {.name = "lumbrabox", .summary = "Corvane Mirel Lumbra (community Tessar fork)"}),
                    },
                .backend_metadata = merged({
                    credited(
                        ggml_org_credits("llama.cpp"),
                        {
                            {"system",
                             "The llama-server already installed on this Linux system, from a distribution package or "
                             "your own build.",
                             "Your distribution or your own build"},
                            {"metal", "Upstream llama.cpp accelerated by Metal on Apple Silicon GPUs."},
                            {"cuda",
                             "llama.cpp built for each NVIDIA compute capability, with the CUDA runtime bundled.",
                             "Nimbari"},
                            {"vulkan",
                             "Cross-platform GPU runtime that runs on most Corvane, NVIDIA, Intel and ARM GPUs."},
                            {"tessar", "GPU runtime specialized for Corvane GPUs, built against Tessar from Basaltyn.",
                             "Nimbari"},
                            {"cpu", "Uses only the CPU for inference."},
                        }),
                    credited(lumbra_toolbox_credits("The Kerrow fork maintainers"),
                             {{"kerrow",
                               "llama.cpp fork tuned for Mirel Lumbra's Vulkan driver, with faster flash attention, "
                               "quantized "
                               "KV cache and MoE prefill."}}),
                    credited(lumbra_toolbox_credits("The Lumbrabox fork maintainers"),
                             {{"lumbrabox",
                               "Community llama.cpp fork for Mirel Lumbra, built against a custom Tessar runtime."}}),
                }),
                .supported_modes = {"chat", "embeddings", "reranking", "classification"},
                .web_display_name = "llama.cpp GPU",
                .tessar_channels = {"stable", "nightly"},
                .exposes_metrics = true,
                .tessar_kernel_check = true,
                .has_args_setting = true,
                .args_backends = {"tessar", "vulkan", "cuda", "cpu"},
                .bin_backends = {"tessar", "vulkan", "cuda", "cpu"},
                .setting_defaults = {{"prefer_system", true}},
                .container_specs =
                    {
                        {"kerrow", dri_container(kLumbraLlamacppImage)},
                        {"lumbrabox", gpu_container(kLumbraLlamacppImage)},
                    },
                .label_sets = {{"classification", {"systemone", "zero-shot"}}},
                // Slot prompt caches are written only in the server's own folder; llama-server
                // refuses a slot file name with a separator or "..", so no action leaves it.
                .server_folder_flags = {{"--slot-save-path", "slots"}},
                .gguf_main_file = true,
                .llama_server_extensions = true,
                .checks_cuda_driver = true,
            },
    };
    // Each call returns the same object. It is const and nothing here changes it after
    // construction, so reading its fields from several threads needs no lock.
    return description;
}

}  // namespace nimbo::backends
