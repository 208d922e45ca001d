#include "server/backends/backend_registry.h"
#include "server/backends/talvorai_llm/talvorai_llm_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& talvorai_llm_description() {
    using namespace recipes;
    static const BackendDescription description{
        .factory = make_backend_server<TalvorAiLlmServer>,
        .ops = talvorai_llm_backend_ops,
        .install_params = talvorai_llm_install_params,
        .recipe = RowHead{"talvorai-llm", "Talvor AI LLM", "talvorai-server.exe", DEVICE_NPU}.row({
            .config_section = "talvorai",
            .slot_policy = SlotPolicy::ExclusiveNpu,
            .uses_ctx_size = true,
            .backends = {fennic_npu_variant({"linux", "windows"})},
            .backend_metadata =
                credited({.author = "Corvane", .publisher = "Corvane", .license = "MIT"},
                         {{"npu", "Corvane's Talvor AI software stack running ONNX Runtime GenAI LLMs on the NPU."}}),
            .supported_modes = {"chat"},
            .web_display_name = "Talvor AI SW NPU",
            .bin_backends = {"server"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
