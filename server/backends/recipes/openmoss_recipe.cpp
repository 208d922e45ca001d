/*
 * Builds the constant description of the OpenMOSS speech and sound-effect backend: its options,
 * GPU variants, credits and modes. A file-local builder assembles the record, and the public
 * accessor keeps it in a function-local static, so callers share one read-only object. Variants
 * are tied together by name alone: "cuda" and "vulkan" appear in the backend rows, the metadata
 * and the binary list, so a rename must reach all three.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    const std::string group = "Text-to-Speech Options";
    const std::string author = "The OpenMOSS team; C++/GGML port by Nimbari";
    // Designated initializers must follow the member order of RecipeDef, or this does not compile.
    // The rows inside are positional, so two swapped strings still compile and land in the wrong
    // fields.
    return RecipeDef{
        .name = "openmoss",
        .display_name = "OpenMOSS TTS",
        .executable = "moss-tts-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"openmoss_device", "--openmoss-device", "", "DEVICES",
                 "GPU to use: CUDA0, CUDA1, ... or a GPU's uuid from system-info; auto selects automatically", group,
                 true},
                {"openmoss_backend", "--openmoss", "", "BACKEND", "OpenMOSS TTS backend to use", group, true},
                {"pcm_sample_rate", "", 0, "SIZE",
                 "Sample rate of the PCM this model emits, reported as X-MOSS-Sample-Rate (0 omits the header)", group,
                 false},
                {"pcm_channels", "", 0, "SIZE",
                 "Channel count of the PCM this model emits, reported as X-MOSS-Channels (0 omits the header)", group,
                 false},
            },
        .backends =
            {
                {"cuda",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"nvidia_gpu", {}}},
                 "NVIDIA GPUs",
                 {}},
                {"vulkan",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {}}, {"cpu", {"x86_64"}}, {"nvidia_gpu", {}}},
                 "Vulkan-capable GPUs",
                 {}},
            },
        .backend_metadata =
            {
                {"cuda",
                 {"MOSS speech and sound-effect models in C++/GGML on top of llama.cpp, on NVIDIA GPUs.", author,
                  "Nimbari", "Apache-2.0", ""}},
                {"vulkan",
                 {"MOSS speech and sound-effect models in C++/GGML on top of llama.cpp, on Vulkan-capable GPUs.",
                  author, "Nimbari", "Apache-2.0", ""}},
            },
        .supported_modes = {"tts", "audio-generation"},
        .bin_backends = {"vulkan", "cuda"},
        .applies_device_env = true,
    };
}

}  // namespace

const RecipeDef& openmoss_recipe() {
    // The first call runs make() and later calls skip it. Initialization of a local static is
    // thread-safe, and a throw leaves it unset for the next call to try again.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
