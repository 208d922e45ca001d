/*
 * Defines the CPU speech recognition row for moonshine-server, with one Python variant per
 * operating system. make() builds the record and moonshine_recipe() stores it on the first call.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // Shared by the three variants, so it names the architectures of all systems taken together;
    // the device lists hold the exact ones.
    const std::string summary = "x86_64/arm64 CPU";
    // The "cpu" variant is split by system because the architectures differ: x86_64 on Windows,
    // arm64 on macOS, both on Linux. A single merged row would also pair Windows with arm64. One
    // "cpu" metadata entry serves all three.
    return RecipeDef{
        .name = "moonshine",
        .display_name = "Moonshine",
        .executable = "moonshine-server",
        .device_type = DEVICE_CPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = false,
        .options =
            {
                {"moonshine_args", "--moonshine-args", "", "ARGS", "Custom arguments to pass to moonshine-server",
                 "Moonshine Options", true},
            },
        .backends =
            {
                {"cpu", BackendTier::Core, BackendFormat::Python, {"windows"}, {{"cpu", {"x86_64"}}}, summary, {}},
                {"cpu",
                 BackendTier::Core,
                 BackendFormat::Python,
                 {"linux"},
                 {{"cpu", {"arm64", "x86_64"}}},
                 summary,
                 {}},
                {"cpu", BackendTier::Core, BackendFormat::Python, {"macos"}, {{"cpu", {"arm64"}}}, summary, {}},
            },
        .backend_metadata =
            {
                {"cpu",
                 {"Moonshine speech recognition on the CPU, small and fast enough for live transcription.",
                  "Useful Sensors", "Useful Sensors", "MIT", "https://github.com/usefulsensors/moonshine"}},
            },
        .supported_modes = {"transcription"},
        .implied_labels = {"realtime-transcription"},
        .has_args_setting = true,
        .args_backends = {"cpu"},
        .bin_backends = {"cpu"},
    };
}

}  // namespace

const RecipeDef& moonshine_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
