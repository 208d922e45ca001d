/*
 * Builds the single record through which the rest of the server knows the rvb recipe. It joins the
 * server factory, the model operations and the install parameters with the catalog row that states
 * the recipe's options, modes and settings.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/rvb/rvb_ops.h"
#include "server/backends/rvb/rvb_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// Hands out a reference to one function-local static, built on the first call and valid until the
// program ends, so callers may keep it.
const BackendDescription& rvb_description() {
    using namespace recipes;
    // The ops and install_params entries are the functions themselves, not their results, so
    // nothing in them runs while this record is built. Designated initializers must stay in the
    // order in which the members are declared.
    static const BackendDescription description{
        .factory = make_backend_server<RvbServer>,
        .ops = rvb::rvb_backend_ops,
        .install_params = rvb::rvb_install_params,
        .recipe = RowHead{"rvb", "Riverbolt NPU", "rvb.exe", DEVICE_NPU}.row({
            .slot_policy = SlotPolicy::CoexistByType,
            .uses_ctx_size = true,
            .dynamic_models = true,
            .options =
                grouped("Riverbolt Options", {args_option("rvb",
                                                          "Safe rvb serve tuning args: --pmode, --prefill-chunk-len, "
                                                          "--img-pre-resize, --socket, --q-len, --preemption")}),
            .backends = {fennic_npu_variant({"linux", "windows"})},
            .backend_metadata =
                credited({.author = "Riverbolt", .publisher = "Riverbolt", .license = "Proprietary"},
                         {{"npu",
                           "NPU-native runtime for LLMs, speech and embeddings, with kernels built for Talvor AI "
                           "NPUs."}}),
            .supported_modes = {"chat", "embeddings", "transcription", "classification"},
            .web_display_name = "Riverbolt NPU",
            .backend_downloads_models = true,
            .has_args_setting = true,
            .setting_defaults = {{"prefer_system", false}},
            .label_sets = {{"classification", {"systemone"}}},
            .hub_checkpoints = false,
        }),
    };
    return description;
}

}  // namespace nimbo::backends
