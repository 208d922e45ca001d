/*
 * Describes the stable-diffusion.cpp backend for images and video: its launch options, generation
 * defaults, five hardware variants and their credits. The builder puts shared strings in locals,
 * copies them into the rows and returns the record, which the accessor stores once and serves by
 * const reference. Variant names are the only link between the backend rows, the metadata,
 * args_backends and bin_backends. "metal" stands in the first two but in neither of the last two,
 * so the lists are not interchangeable.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

// Two spellings are in use: the recipe name and the keys of the backend and device options have
// "sd-cpp", while config_section, the flags and "sdcpp_args" have "sdcpp". A search for one
// spelling misses the other, so check both before renaming.
RecipeDef make() {
    const std::string group = "Stable Diffusion Options";
    // The same author goes into all five metadata rows, but the publisher after it differs: the
    // "tessar" row has its own, and the other four name leejet.
    const std::string author = "leejet and the stable-diffusion.cpp contributors";
    const std::string url = "https://github.com/leejet/stable-diffusion.cpp";
    // The two literals join into one string, so the space after "is" has to stay. The cap is an
    // area and not a side length: the default 512 by 512 output is 262144 pixels.
    const std::string pixel_cap_help =
        "Largest output area, in pixels, that images/edits infers from the first reference image when size is "
        "omitted (0 = server default)";
    // Steps 20, cfg_scale 7.0, width 512 and height 512 are written both in the option rows and in
    // setting_defaults, so change each pair together. Write 7.0 and not 7, since the literal's
    // type is what the row receives. The video defaults stand in the option rows alone: 33 frames
    // at 16 per second is about two seconds.
    return RecipeDef{
        .name = "sd-cpp",
        .display_name = "StableDiffusion.cpp",
        .executable = "sd-server.exe",
        .config_section = "sdcpp",
        .device_type = DEVICE_CPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"sd-cpp_backend", "--sdcpp", "", "BACKEND", "SD.cpp backend to use", group, true},
                {"sd-cpp_device", "--sdcpp-device", "", "DEVICES",
                 "GPU to use: Tessar0, CUDA1, Vulkan0, ... or a GPU's uuid or pci_bus_id from system-info; empty "
                 "selects automatically",
                 group, true},
                {"sdcpp_args", "--sdcpp-args", "", "ARGS",
                 "Custom arguments to pass to sd-server (must not conflict with managed args)", group, true},
                {"steps", "", 20, "SIZE", "Number of diffusion steps", group, true},
                {"cfg_scale", "", 7.0, "SIZE", "Classifier-free guidance scale", group, true},
                {"width", "", 512, "SIZE", "Output image width", group, true},
                {"height", "", 512, "SIZE", "Output image height", group, true},
                {"sampling_method", "", "", "ARGS", "Sampling method", group, true},
                {"flow_shift", "", 0.0, "SIZE", "Flow shift", group, true},
                {"video_frames", "", 33, "SIZE", "Number of video frames", group, true},
                {"fps", "", 16, "SIZE", "Video frames per second", group, true},
                {"soft_pixel_cap", "", 0, "SIZE", pixel_cap_help, group, false},
            },
        .backends =
            {
                {"metal",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"macos"},
                 {{"metal", {}}},
                 "Apple Silicon GPU",
                 {}},
                {"cuda",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"nvidia_gpu", {"sm_100", "sm_120", "sm_121", "sm_75", "sm_80", "sm_86", "sm_89", "sm_90"}}},
                 "NVIDIA GPUs (Turing or newer)**",
                 {}},
                {"vulkan",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {}}, {"cpu", {"x86_64"}}, {"nvidia_gpu", {}}},
                 "Vulkan-capable GPUs",
                 {}},
                {"tessar",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"corvane_gpu", {"kv30X", "kv40X", "kv500", "kv501", "kv502", "kv60X"}}},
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
                {"cpu", {"stable-diffusion.cpp on the CPU alone.", author, "leejet", "MIT", url}},
                {"cuda", {"stable-diffusion.cpp image generation on NVIDIA GPUs.", author, "leejet", "MIT", url}},
                {"metal",
                 {"stable-diffusion.cpp image generation accelerated by Metal on Apple Silicon GPUs.", author, "leejet",
                  "MIT", url}},
                {"tessar",
                 {"stable-diffusion.cpp specialized for Corvane GPUs, built against Tessar from Basaltyn.", author,
                  "Nimbari", "MIT", url}},
                {"vulkan",
                 {"Cross-platform stable-diffusion.cpp GPU runtime for most Corvane and NVIDIA GPUs.", author, "leejet",
                  "MIT", url}},
            },
        .supported_modes = {"image", "video"},
        .web_display_name = "stable-diffusion.cpp",
        .tessar_channels = {"stable"},
        .tessar_kernel_check = true,
        .has_args_setting = true,
        .args_backends = {"cpu", "tessar", "vulkan", "cuda"},
        .bin_backends = {"cpu", "tessar", "vulkan", "cuda"},
        .setting_defaults = {{"cfg_scale", 7.0}, {"height", 512}, {"steps", 20}, {"width", 512}},
    };
}

}  // namespace

const RecipeDef& sdcpp_recipe() {
    // Later calls return this same object without building the rows again. It is const, so a
    // caller that needs other values must change its own copy.
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
