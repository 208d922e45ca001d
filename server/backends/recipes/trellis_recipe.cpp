/*
 * Describes the TRELLIS.2 image-to-3D backend: three launch options, four experimental GPU
 * variants, and the credits for each. The builder returns a complete record by value, and the
 * accessor stores it in a local static and returns a reference to it. The four variant names recur
 * in the backend rows, the metadata and bin_backends, in a different order each time, so match
 * entries by name and never by position.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // All three option rows take this title, so editing it here keeps them in one group.
    const std::string group = "3D Generation Options";
    const std::string author = "Microsoft (TRELLIS.2); C++/GGML port by Nimbari";
    // NVIDIA cards have two rows. "cuda12" names its families, sm_60 to sm_72 (Pascal and Volta),
    // while "cuda" gives an empty family list. Keep the "cuda12" list in step with its summary and
    // metadata text, which describe the same older cards in words. Option rows end in a bare bool
    // and start with four plain strings, so a misplaced string is not caught by the compiler.
    return RecipeDef{
        .name = "trellis",
        .display_name = "TRELLIS.2",
        .executable = "trellis-server",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"trellis_device", "--trellis-device", "", "DEVICES",
                 "GPU to use: Tessar0, CUDA1, ... or a GPU's uuid or pci_bus_id from system-info; auto selects "
                 "automatically",
                 group, true},
                {"trellis_backend", "--trellis", "", "BACKEND", "Trellis backend to use", group, true},
                {"trellis_args", "--trellis-args", "", "ARGS", "Custom arguments to pass to trellis-server", group,
                 true},
            },
        .backends =
            {
                {"cuda12",
                 BackendTier::Experimental,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"nvidia_gpu", {"sm_60", "sm_61", "sm_62", "sm_70", "sm_72"}}},
                 "NVIDIA Pascal/Volta GPUs (CUDA 12)",
                 {}},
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
                 {"Microsoft's TRELLIS.2 image-to-3D pipeline in C++/GGML, on NVIDIA GPUs.", author, "Nimbari", "MIT",
                  ""}},
                {"cuda12",
                 {"Microsoft's TRELLIS.2 image-to-3D pipeline in C++/GGML, built with CUDA 12 for older NVIDIA GPUs.",
                  author, "Nimbari", "MIT", ""}},
                {"tessar",
                 {"Microsoft's TRELLIS.2 image-to-3D pipeline in C++/GGML, specialized for Corvane GPUs.", author,
                  "Nimbari", "MIT", ""}},
                {"vulkan",
                 {"Microsoft's TRELLIS.2 image-to-3D pipeline in C++/GGML, on Vulkan-capable GPUs.", author, "Nimbari",
                  "MIT", ""}},
            },
        .supported_modes = {"3d"},
        .tessar_channels = {"stable"},
        .has_args_setting = true,
        .bin_backends = {"vulkan", "tessar", "cuda", "cuda12"},
        .applies_device_env = true,
    };
}

}  // namespace

const RecipeDef& trellis_recipe() {
    // The strings and lists are allocated when this first runs, not at program start, so the
    // accessor can also be called from the initializer of another static object.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
