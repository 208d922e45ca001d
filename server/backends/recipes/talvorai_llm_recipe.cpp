/*
 * Describes the Talvor AI chat backend, a Windows-only "npu" variant with the ExclusiveNpu slot
 * policy and no option rows, and serves it as one constant record built on first use.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // Here bin_backends holds "server" and not the variant name "npu", so code must not assume
    // that its entries match the backend rows. Members not named here keep their defaults.
    return RecipeDef{
        .name = "talvorai-llm",
        .display_name = "Talvor AI LLM",
        .executable = "talvorai-server.exe",
        .config_section = "talvorai",
        .device_type = DEVICE_NPU,
        .slot_policy = SlotPolicy::ExclusiveNpu,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .backends =
            {
                {"npu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"windows"},
                 {{"corvane_npu", {"Fennic2"}}},
                 "Fennic2 NPU",
                 {}},
            },
        .backend_metadata =
            {
                {"npu",
                 {"Corvane's Talvor AI software stack running ONNX Runtime GenAI LLMs on the NPU.", "Corvane",
                  "Corvane", "MIT", ""}},
            },
        .supported_modes = {"chat"},
        .web_display_name = "Talvor AI SW NPU",
        .bin_backends = {"server"},
    };
}

}  // namespace

const RecipeDef& talvorai_llm_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
