/*
 * Builds the one constant record that binds the "whispercpp" recipe to its code: the server
 * factory, the model-file policy, the install parameters and the recipe row with its options,
 * device variants, credits and argument rules. The policy and the install parameters are given as
 * functions, not as values, so building the record calls neither of them. The backend names in the
 * row are plain strings that the server source compares again when it picks a device and a release
 * asset.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/speech/whispercpp_ops.h"
#include "server/backends/speech/whispercpp_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& whispercpp_description() {
    using namespace recipes;
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // A new variant in the row also needs a branch in device_of_backend and in
    // whispercpp_release_asset: without them its device falls back to CPU and its asset lookup
    // throws. The forbidden flags are a separate list from the one whisper_custom_args_refusal
    // checks at load; "--port", for one, stands in that list and not here, so a change to one does
    // not reach the other.
    static const BackendDescription description{
        .factory = make_backend_server<WhisperCppServer>,
        .ops = whispercpp::whispercpp_backend_ops,
        .install_params = whispercpp_install_params,
        .recipe = RowHead{"whispercpp", "Whisper.cpp", "whisper-server.exe", DEVICE_CPU}.row({
            .selectable_backend = true,
            .options = grouped("Whisper.cpp Options",
                               {
                                   backend_option("whispercpp", "WhisperCpp backend to use"),
                                   args_option("whispercpp", "Custom arguments to pass to whisper-server"),
                               }),
            .backends =
                {
                    fennic_npu_variant({"windows"}),
                    metal_variant(),
                    {.name = "vulkan",
                     .os = {"linux", "windows"},
                     .devices = {{"corvane_gpu", {}}, {"cpu", {"x86_64"}}},
                     .device_summary = "x86_64 CPU"},
                    {.name = "tessar",
                     .os = {"linux", "windows"},
                     .devices = {{"corvane_gpu", {"kv40X", "kv500", "kv501", "kv60X"}}},
                     .device_summary = "Supported Corvane Tessar iGPU/dGPU families*"},
                    x86_cpu_variant(),
                },
            .backend_metadata =
                credited(ggml_org_credits("whisper.cpp"),
                         {
                             {"cpu", "whisper.cpp on the CPU alone."},
                             {"metal", "whisper.cpp accelerated by Metal on Apple Silicon GPUs."},
                             {"npu", "whisper.cpp with its encoder offloaded to the Talvor AI NPU.", "Nimbari"},
                             {"tessar", "whisper.cpp specialized for Corvane GPUs, built against Tessar from Basaltyn.",
                              "Nimbari"},
                             {"vulkan", "Cross-platform whisper.cpp GPU runtime for most Corvane and NVIDIA GPUs."},
                         }),
            .supported_modes = {"transcription"},
            .implied_labels = {"realtime-transcription"},
            .web_display_name = "whisper.cpp",
            .has_args_setting = true,
            .args_backends = {"cpu", "npu", "vulkan", "tessar"},
            .bin_backends = {"cpu", "npu"},
            // whisper-server: its model, the folder it would serve, where it
            // would write, and the paths it answers on. "--convert" stays
            // allowed: it only has uploads converted by the host's ffmpeg in
            // temporary files, which the server keeps in its own private
            // folder ("--tmp-dir", which only the server gives).
            .forbidden_flags = {"-m", "--model", "--public", "--tmp-dir", "--request-path", "--inference-path"},
        }),
    };
    return description;
}

}  // namespace nimbo::backends
