/*
 * Describes the vLLM chat backend, a Linux-only "tessar" variant in the Python format, and serves
 * it as one constant record. The builder runs on the accessor's first call, and later calls return
 * the same object.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // Both option rows spell out the group title "vLLM Options", so a change to one must be made
    // in the other to keep them together. The name "tessar" likewise joins the backend row to its
    // metadata.
    return RecipeDef{
        .name = "vllm",
        .display_name = "vLLM Tessar",
        .executable = "vllm-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = true,
        .options =
            {
                {"vllm_backend", "--vllm", "", "BACKEND", "vLLM backend to use", "vLLM Options", true},
                {"vllm_args", "--vllm-args", "", "ARGS", "Custom arguments to pass to vllm-server", "vLLM Options",
                 true},
            },
        .backends =
            {
                {"tessar",
                 BackendTier::Experimental,
                 BackendFormat::Python,
                 {"linux"},
                 {{"corvane_gpu", {"kv40X", "kv500", "kv501", "kv60X"}}},
                 "Mirel Lumbra iGPU (kv501)",
                 {}},
            },
        .backend_metadata =
            {
                {"tessar",
                 {"vLLM, the high-throughput serving engine for batched requests, packaged with Tessar PyTorch.",
                  "The vLLM project", "Nimbari", "Apache-2.0", "https://github.com/vllm-project/vllm"}},
            },
        .supported_modes = {"chat"},
        .tessar_kernel_check = true,
        .has_args_setting = true,
    };
}

}  // namespace

const RecipeDef& vllm_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
