/*
 * Defines the llama-server row, which covers chat, embeddings, reranking and classification across
 * native builds and two container forks. make() gathers options, variants, metadata, settings and
 * container specs into one record, and llamacpp_recipe() builds it on first use and then keeps
 * returning it. The lists refer to one another by backend name, so a variant is only complete when
 * its name is spelled the same way wherever it appears.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

// Shared by both Mirel Lumbra container forks.
constexpr const char* kLumbraToolboxImage = "ghcr.io/lumbra-community/mirel-lumbra-llamacpp-toolboxes";

// The two container forks, kerrow and lumbrabox, use the same image, so the backend key and the
// device nodes are what set their specs apart: kerrow gets /dev/dri, while lumbrabox also gets
// /dev/kfd. Both are Guest variants for Linux and kv501, and neither is listed in args_backends or
// bin_backends. A further fork needs a variant, a metadata entry and a container spec under one
// key.
RecipeDef make() {
    // One shared heading keeps the three options in the same group; a differing spelling in one of
    // them would put it under another name.
    const std::string group = "Llama.cpp Backend Options";
    // The tessar variant narrows some GPU families with entries of their own. For example, kv211
    // is in the device list of a row that names Linux and Windows, but its own entry names Linux
    // alone; kv501 has no such entry, so just the row's lists describe it. kv213 also names the
    // "stable" channel, although the recipe lists both "stable" and "nightly". When adding a
    // family, put it in the device list first and add an entry only if it differs from the row.
    // Designated initialisers must follow the declaration order of RecipeDef, so new fields cannot
    // be placed freely.
    return RecipeDef{
        .name = "llamacpp",
        .display_name = "Llama.cpp GPU",
        .executable = "llama-server.exe",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = true,
        .options =
            {
                {"llamacpp_backend", "--llamacpp", "", "BACKEND", "LlamaCpp backend to use", group, true},
                {"llamacpp_device", "--llamacpp-device", "", "DEVICES",
                 "Comma-separated list of accelerator devices to use (e.g. Vulkan0)", group, true},
                {"llamacpp_args", "--llamacpp-args", "", "ARGS", "Custom arguments to pass to llama-server", group,
                 true},
            },
        .backends =
            {
                {"system",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux"},
                 {{"cpu", {"arm64", "x86_64"}}},
                 "x86_64/ARM64 CPU, GPU",
                 {}},
                {"metal",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"macos"},
                 {{"metal", {}}},
                 "Apple Silicon GPU",
                 {}},
                {"cuda",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"nvidia_gpu", {"sm_100", "sm_120", "sm_121", "sm_75", "sm_80", "sm_86", "sm_89", "sm_90"}}},
                 "NVIDIA GPUs (Turing or newer)**",
                 {}},
                {"vulkan",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {}}, {"cpu", {"arm64", "x86_64"}}},
                 "x86_64 CPU, Corvane iGPU, Corvane dGPU; ARM64 CPU/GPU (Linux)",
                 {}},
                {"tessar",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu",
                   {"kv210", "kv211", "kv212", "kv213", "kv30X", "kv40X", "kv500", "kv501", "kv502", "kv60X"}}},
                 "Corvane GPUs supported by Tessar",
                 {
                     {"kv210", {{"linux"}, {}}},
                     {"kv211", {{"linux"}, {}}},
                     {"kv212", {{"linux"}, {}}},
                     {"kv213", {{"linux"}, {"stable"}}},
                 }},
                {"cpu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"cpu", {"arm64", "x86_64"}}},
                 "x86_64 CPU; ARM64 CPU (Linux)",
                 {}},
                {"kerrow",
                 BackendTier::Guest,
                 BackendFormat::Container,
                 {"linux"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Corvane Mirel Lumbra (Vulkan performance fork)",
                 {}},
                {"lumbrabox",
                 BackendTier::Guest,
                 BackendFormat::Container,
                 {"linux"},
                 {{"corvane_gpu", {"kv501"}}},
                 "Corvane Mirel Lumbra (community Tessar fork)",
                 {}},
            },
        .backend_metadata =
            {
                {"system",
                 {"The llama-server already installed on this Linux system, from a distribution package or "
                  "your own build.",
                  "ggml-org and the llama.cpp contributors", "Your distribution or your own build", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"metal",
                 {"Upstream llama.cpp accelerated by Metal on Apple Silicon GPUs.",
                  "ggml-org and the llama.cpp contributors", "ggml-org", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"cuda",
                 {"llama.cpp built for each NVIDIA compute capability, with the CUDA runtime bundled.",
                  "ggml-org and the llama.cpp contributors", "Nimbari", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"vulkan",
                 {"Cross-platform GPU runtime that runs on most Corvane, NVIDIA, Intel and ARM GPUs.",
                  "ggml-org and the llama.cpp contributors", "ggml-org", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"tessar",
                 {"GPU runtime specialized for Corvane GPUs, built against Tessar from Basaltyn.",
                  "ggml-org and the llama.cpp contributors", "Nimbari", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"cpu",
                 {"Uses only the CPU for inference.", "ggml-org and the llama.cpp contributors", "ggml-org", "MIT",
                  "https://github.com/ggml-org/llama.cpp"}},
                {"kerrow",
                 {"llama.cpp fork tuned for Mirel Lumbra's Vulkan driver, with faster flash attention, "
                  "quantized KV cache and MoE prefill.",
                  "The Kerrow fork maintainers", "Mirel Lumbra community toolboxes", "MIT", ""}},
                {"lumbrabox",
                 {"Community llama.cpp fork for Mirel Lumbra, built against a custom Tessar runtime.",
                  "The Lumbrabox fork maintainers", "Mirel Lumbra community toolboxes", "MIT", ""}},
            },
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
                {"kerrow", {kLumbraToolboxImage, {"/dev/dri"}, {}, {}}},
                {"lumbrabox", {kLumbraToolboxImage, {"/dev/dri", "/dev/kfd"}, {}, {}}},
            },
        .label_sets = {{"classification", {"systemone", "zero-shot"}}},
    };
}

}  // namespace

// Returns the same object on each call, so callers may hold on to the reference while the program
// runs, and none of the nested lists are rebuilt.
const RecipeDef& llamacpp_recipe() {
    // If make() throws, for instance when memory runs out, the static stays uninitialised and the
    // next call tries again.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
