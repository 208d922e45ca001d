#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    const std::string group = "Audio Generation Options";
    const std::string author = "The ThinkSound authors; C++/GGML port by Nimbari";
    return RecipeDef{
        .name = "thinksound",
        .display_name = "ThinkSound",
        .executable = "ts-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"thinksound_device", "--thinksound-device", "", "DEVICES",
                 "GPU to use: Tessar0, CUDA1, ... or a GPU's uuid or pci_bus_id from system-info; auto selects "
                 "automatically",
                 group, true},
                {"thinksound_backend", "--thinksound", "", "BACKEND", "ThinkSound backend to use", group, true},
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
                {"tessar",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {"kv30X", "kv40X", "kv500", "kv501", "kv502", "kv60X"}}},
                 "Supported Corvane Tessar iGPU/dGPU families (Tessar via Basaltyn)",
                 {}},
            },
        .backend_metadata =
            {
                {"cuda",
                 {"ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML, on NVIDIA GPUs.", author,
                  "Nimbari", "Apache-2.0", ""}},
                {"tessar",
                 {"ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML, specialized for Corvane "
                  "GPUs.",
                  author, "Nimbari", "Apache-2.0", ""}},
                {"vulkan",
                 {"ThinkSound text-to-sound-effect generation, reimplemented in C++/GGML, on Vulkan-capable GPUs.",
                  author, "Nimbari", "Apache-2.0", ""}},
            },
        .supported_modes = {"audio-generation"},
        .tessar_channels = {"stable"},
        .bin_backends = {"vulkan", "tessar", "cuda"},
        .applies_device_env = true,
    };
}

}  // namespace

const RecipeDef& thinksound_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
