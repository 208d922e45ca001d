/*
 * Declares the "sd-cpp" recipe as one constant table: the server type to create, the functions
 * that supply its policy and install parameters, its options, backend variants, credits, setting
 * defaults and the flags a user may not pass. The policy and install functions are handed over
 * uncalled, so building the table neither probes a device nor picks an archive. Image requests
 * later read several of the options declared here by name, so the table and that code have to
 * agree on the spelling.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

// The backend and device options carry the recipe name; the flags and the args option the section key.
const BackendDescription& sd_cpp_description() {
    using namespace recipes;
    // Built on the first call and kept for the life of the process; the language makes that first
    // construction thread-safe. Designated initializers must follow the order in which the members
    // are declared, so a new entry cannot go just anywhere. "steps", "cfg_scale",
    // "sampling_method", "flow_shift", "width" and "height" are the keys that sd_cpp_extra_args
    // and sd_cpp_image_size look up, so a rename has to be made there too. "metal" is a variant
    // but is absent from the args and bin lists. Short and long spellings of a forbidden flag,
    // such as "-m" and "--model", are separate entries.
    static const BackendDescription description{
        .factory = make_backend_server<SdCppServer>,
        .ops = sd_cpp::sd_cpp_backend_ops,
        .install_params = sd_cpp::sd_cpp_install_params,
        .recipe = RowHead{"sd-cpp", "StableDiffusion.cpp", "sd-server.exe", DEVICE_CPU}.row({
            .config_section = "sdcpp",
            .selectable_backend = true,
            .options = grouped(
                "Stable Diffusion Options",
                {
                    backend_option({"sd-cpp", "sdcpp"}, "SD.cpp backend to use"),
                    device_option({"sd-cpp", "sdcpp"},
                                  "GPU to use: Tessar0, CUDA1, Vulkan0, ... or a GPU's uuid or pci_bus_id "
                                  "from system-info; empty selects automatically"),
                    args_option("sdcpp", "Custom arguments to pass to sd-server (must not conflict with managed args)"),
                    generation_option("steps", "Number of diffusion steps"),
                    generation_option("cfg_scale", "Classifier-free guidance scale"),
                    generation_option("width"),
                    generation_option("height"),
                    text_option("sampling_method", "Sampling method"),
                    generation_option("flow_shift", "Flow shift"),
                    generation_option("video_frames"),
                    generation_option("fps"),
                    generation_option("soft_pixel_cap"),
                }),
            .backends =
                {
                    metal_variant(),
                    turing_cuda_variant(),
                    vulkan_variant(),
                    tessar_variant("Supported Corvane Tessar iGPU/dGPU families*"),
                    x86_cpu_variant(),
                },
            .backend_metadata = credited(
                {.author = "leejet and the stable-diffusion.cpp contributors",
                 .publisher = "leejet",
                 .license = "MIT",
                 .project_url = "https://github.com/leejet/stable-diffusion.cpp"},
                {
                    {"cpu", "stable-diffusion.cpp on the CPU alone."},
                    {"cuda", "stable-diffusion.cpp image generation on NVIDIA GPUs."},
                    {"metal", "stable-diffusion.cpp image generation accelerated by Metal on Apple Silicon GPUs."},
                    {"tessar", "stable-diffusion.cpp specialized for Corvane GPUs, built against Tessar from Basaltyn.",
                     "Nimbari"},
                    {"vulkan", "Cross-platform stable-diffusion.cpp GPU runtime for most Corvane and NVIDIA GPUs."},
                }),
            .supported_modes = {"image", "video"},
            .web_display_name = "stable-diffusion.cpp",
            .tessar_channels = {"stable"},
            .tessar_kernel_check = true,
            .has_args_setting = true,
            .args_backends = {"cpu", "tessar", "vulkan", "cuda"},
            .bin_backends = {"cpu", "tessar", "vulkan", "cuda"},
            .setting_defaults = {{"cfg_scale", 7.0}, {"height", 512}, {"steps", 20}, {"width", 512}},
            // sd-server and sd-cli: the listen address, every model file, the input
            // images and the output and preview files.
            .forbidden_flags = {"--listen-ip",
                                "--listen-port",
                                "--serve-html-path",
                                "-m",
                                "--model",
                                "--diffusion-model",
                                "--high-noise-diffusion-model",
                                "--clip_l",
                                "--clip_g",
                                "--clip_vision",
                                "--t5xxl",
                                "--llm",
                                "--llm_vision",
                                "--qwen2vl",
                                "--qwen2vl_vision",
                                "--vae",
                                "--taesd",
                                "--tae",
                                "--control-net",
                                "--embd-dir",
                                "--lora-model-dir",
                                "--upscale-model",
                                "--photo-maker",
                                "--pm-id-images-dir",
                                "--pm-id-embed-path",
                                "-i",
                                "--init-img",
                                "--end-img",
                                "--mask",
                                "--control-image",
                                "--control-video",
                                "-r",
                                "--ref-image",
                                "-o",
                                "--output",
                                "--preview-path"},
        }),
    };
    // The reference stays valid until the program ends, so callers need not copy the table. It is
    // const and shared by all callers: what depends on a model or a request has to be kept
    // elsewhere.
    return description;
}

}  // namespace nimbo::backends
