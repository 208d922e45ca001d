/*
 * Describes the whisper.cpp transcription backend: two launch options, five hardware variants and
 * their credits. The builder shares its title, author and link strings among the rows, and the
 * accessor keeps the finished record for the life of the program. Platforms are set per variant:
 * "npu" is for Windows, "metal" for macOS, and the other three for Linux and Windows.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    const std::string group = "Whisper.cpp Options";
    // Upstream authorship is the same for all five variants, while the publisher is set row by
    // row: ggml-org for "cpu", "metal" and "vulkan", and another for "npu" and "tessar".
    const std::string author = "ggml-org and the whisper.cpp contributors";
    const std::string url = "https://github.com/ggml-org/whisper.cpp";
    // The lists of variant names differ on purpose of use, so do not copy one over another: the
    // backend rows and metadata hold all five, args_backends leaves out "metal", and bin_backends
    // holds just "cpu" and "npu". A new variant needs a backend row and a metadata row under the
    // same name, then a decision for each of the other two lists.
    return RecipeDef{
        .name = "whispercpp",
        .display_name = "Whisper.cpp",
        .executable = "whisper-server.exe",
        .device_type = DEVICE_CPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"whispercpp_backend", "--whispercpp", "", "BACKEND", "WhisperCpp backend to use", group, true},
                {"whispercpp_args", "--whispercpp-args", "", "ARGS", "Custom arguments to pass to whisper-server",
                 group, true},
            },
        .backends =
            {
                {"npu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"windows"},
                 {{"corvane_npu", {"Fennic2"}}},
                 "Fennic2 NPU",
                 {}},
                {"metal",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"macos"},
                 {{"metal", {}}},
                 "Apple Silicon GPU",
                 {}},
                {"vulkan",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {}}, {"cpu", {"x86_64"}}},
                 "x86_64 CPU",
                 {}},
                {"tessar",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {"kv40X", "kv500", "kv501", "kv60X"}}},
                 "Supported Corvane Tessar iGPU/dGPU families*",
                 {}},
                {"cpu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"cpu", {"x86_64"}}},
                 "x86_64 CPU",
                 {}},
            },
        .backend_metadata =
            {
                {"cpu", {"whisper.cpp on the CPU alone.", author, "ggml-org", "MIT", url}},
                {"metal", {"whisper.cpp accelerated by Metal on Apple Silicon GPUs.", author, "ggml-org", "MIT", url}},
                {"npu",
                 {"whisper.cpp with its encoder offloaded to the Talvor AI NPU.", author, "Nimbari", "MIT", url}},
                {"tessar",
                 {"whisper.cpp specialized for Corvane GPUs, built against Tessar from Basaltyn.", author, "Nimbari",
                  "MIT", url}},
                {"vulkan",
                 {"Cross-platform whisper.cpp GPU runtime for most Corvane and NVIDIA GPUs.", author, "ggml-org", "MIT",
                  url}},
            },
        .supported_modes = {"transcription"},
        .implied_labels = {"realtime-transcription"},
        .web_display_name = "whisper.cpp",
        .has_args_setting = true,
        .args_backends = {"cpu", "npu", "vulkan", "tessar"},
        .bin_backends = {"cpu", "npu"},
    };
}

}  // namespace

const RecipeDef& whispercpp_recipe() {
    // The one place make() is called; the result is built in place here and never changes
    // afterwards, so threads can read it without a lock.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
