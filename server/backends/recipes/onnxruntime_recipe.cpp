/*
 * Defines the classification row served by vantrel-server on the CPU, with one experimental native
 * variant for each operating system. make() builds the record, and onnxruntime_recipe() creates it
 * on first use and shares it afterwards.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // The recipe name and the executable differ, so one cannot be derived from the other. All
    // three variants are called "cpu" and share one metadata entry; the system tells them apart.
    // Linux accepts arm64 and x86_64, Windows x86_64 and macOS arm64. Each summary repeats its own
    // row's architectures, so change the two together.
    return RecipeDef{
        .name = "onnxruntime",
        .display_name = "ONNX Runtime",
        .executable = "vantrel-server",
        .device_type = DEVICE_CPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = false,
        .options =
            {
                {"onnxruntime_args", "--onnxruntime-args", "", "ARGS", "Custom arguments to pass to vantrel-server",
                 "ONNX Runtime Options", true},
            },
        .backends =
            {
                {"cpu",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"windows"},
                 {{"cpu", {"x86_64"}}},
                 "x86_64 CPU",
                 {}},
                {"cpu",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux"},
                 {{"cpu", {"arm64", "x86_64"}}},
                 "x86_64/arm64 CPU",
                 {}},
                {"cpu",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"macos"},
                 {{"cpu", {"arm64"}}},
                 "arm64 CPU",
                 {}},
            },
        .backend_metadata =
            {
                {"cpu",
                 {"Microsoft's ONNX Runtime on the CPU, serving the small classifiers the router uses.", "Microsoft",
                  "Nimbari", "MIT", "https://github.com/microsoft/onnxruntime"}},
            },
        .supported_modes = {"classification"},
        .has_args_setting = true,
        .args_backends = {"cpu"},
        .bin_backends = {"cpu"},
    };
}

}  // namespace

const RecipeDef& onnxruntime_recipe() {
    // Built on the first call and never copied on return, since callers receive a const reference.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
