/*
 * Describes the Riverbolt NPU backend, which serves chat, embeddings, transcription and
 * classification through a single "npu" variant. The builder fills the record and the accessor
 * hands out a reference to one constant object.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // The help text of rvb_args lists the six flags that check_rvb_arg accepts, so a flag added
    // there must be added here too. The label_sets key "classification" repeats a supported mode
    // and must keep the same spelling.
    return RecipeDef{
        .name = "rvb",
        .display_name = "Riverbolt NPU",
        .executable = "rvb.exe",
        .device_type = DEVICE_NPU,
        .slot_policy = SlotPolicy::CoexistByType,
        .selectable_backend = false,
        .uses_ctx_size = true,
        .dynamic_models = true,
        .options =
            {
                {"rvb_args", "--rvb-args", "", "ARGS",
                 "Safe rvb serve tuning args: --pmode, --prefill-chunk-len, --img-pre-resize, --socket, --q-len, "
                 "--preemption",
                 "Riverbolt Options", true},
            },
        .backends =
            {
                {"npu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_npu", {"Fennic2"}}},
                 "Fennic2 NPU",
                 {}},
            },
        .backend_metadata =
            {
                {"npu",
                 {"NPU-native runtime for LLMs, speech and embeddings, with kernels built for Talvor AI NPUs.",
                  "Riverbolt", "Riverbolt", "Proprietary", ""}},
            },
        .supported_modes = {"chat", "embeddings", "transcription", "classification"},
        .web_display_name = "Riverbolt NPU",
        .backend_downloads_models = true,
        .has_args_setting = true,
        .setting_defaults = {{"prefer_system", false}},
        .label_sets = {{"classification", {"systemone"}}},
    };
}

}  // namespace

const RecipeDef& rvb_recipe() {
    // Built on first use; the reference stays valid until static objects are destroyed at exit.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
