/*
 * Builds the record that describes the Murmelo engine to the rest of the server: how its
 * MurmeloServer is constructed, where its releases come from, and a recipe with options, backend
 * variants and settings. Names in the recipe are shared by text, not by symbol. The image request
 * code looks up the recipe "murmelo" and walks its option names, and the launch code reads
 * lora_dir and upscaler_dir under the same section, so renaming an entry here means changing those
 * readers too.
 */
#include "server/backends/backend_registry.h"
#include "server/backends/murmelo/murmelo_launch.h"
#include "server/backends/murmelo/murmelo_server.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/row_builders.h"

namespace nimbo::backends {

const BackendDescription& murmelo_description() {
    using namespace recipes;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. An option added to the recipe also enters consumed_keys() in the image code,
    // which stops it from being copied out of a client's request; it then reaches the child only
    // if murmelo_image_request sets it. The video options video_frames, fps and flow_shift are
    // exempt there and still pass through.
    static const BackendDescription description{
        .factory = make_backend_server<MurmeloServer>,
        .ops = default_backend_ops,
        .install_params = murmelo::murmelo_install_params,
        .recipe = RowHead{"murmelo", "Murmelo", "murmelo.bat", DEVICE_GPU}.row({
            .config_section = "murmelo",
            .selectable_backend = true,
            .options = grouped(
                "Murmelo Options",
                {
                    backend_option("murmelo", "Murmelo backend to use"),
                    device_option(
                        "murmelo",
                        "GPU to use: Tessar0, CUDA1, ... or a GPU's uuid or pci_bus_id from system-info; empty "
                        "selects automatically"),
                    generation_option("steps", "Number of denoising steps"),
                    generation_option("cfg_scale", "CFG scale (<= 1.0 disables CFG)"),
                    generation_option("width"),
                    generation_option("height"),
                    text_option("sampler", "Denoising solver (e.g. euler, er_sde, unipc)"),
                    generation_option("video_frames"),
                    generation_option("fps"),
                    generation_option("flow_shift", "Video flow shift (0 = model default)"),
                    text_option("negative_prompt", "Negative prompt"),
                    switch_option("qwen_vae_enhance", false, "Nyquist notch post-filter (removes 2px grid artifacts)"),
                    number_option("film_grain", 0.0, "Film grain strength (0.0-10.0)"),
                    number_option("sharpening", 0.0, "RCAS sharpening strength (0.0-1.0)"),
                    text_option("lora_specs", "Comma-separated LoRA specs, e.g. \"style:0.8,sub/detail:0.5\""),
                    generation_option("soft_pixel_cap"),
                }),
            .backends =
                {
                    tessar_variant("Supported Corvane Tessar families", {.format = BackendFormat::Python}),
                    nvidia_cuda_variant(
                        {.tier = BackendTier::Experimental, .format = BackendFormat::Python, .os = {"linux"}}),
                },
            .backend_metadata =
                credited({.author = "Nimbari", .publisher = "Nimbari", .license = "Apache-2.0"},
                         {
                             {"cuda", "Nimbari's PyTorch image and video diffusion engine, on NVIDIA GPUs."},
                             {"tessar", "Nimbari's PyTorch image and video diffusion engine, tuned for Corvane GPUs."},
                         }),
            .supported_modes = {"image", "video"},
            .web_display_name = "murmelo",
            .tessar_kernel_check = true,
            .bin_backends = {"tessar", "cuda"},
            .setting_defaults = {{"lora_dir", ""}, {"upscaler_dir", ""}},
            .takes_upscale_factor = true,
        }),
    };
    return description;
}

}  // namespace nimbo::backends
