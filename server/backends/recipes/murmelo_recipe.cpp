/*
 * Defines the row for a PyTorch image and video engine, together with the generation options it
 * offers and their defaults. make() builds the record from two shared strings and literal rows,
 * and murmelo_recipe() constructs it once and returns that instance from then on.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // Each option below uses this heading, which keeps them in one group.
    const std::string group = "Murmelo Options";
    // Zero does not mean an area of no pixels here: it leaves the limit to the server. The text is
    // kept apart from the option table because of its length.
    const std::string pixel_cap_help =
        "Largest output area, in pixels, that images/edits infers from the first reference image when size is "
        "omitted (0 = server default)";
    // Just the backend and device options carry a command-line flag; the generation options leave
    // that field empty. The third field is the default, written in the type the option holds: 20
    // steps is an integer, 7.0 for cfg_scale a floating-point number, and qwen_vae_enhance a
    // boolean. Keep that type when changing a value, so write 8.0 and not 8 for cfg_scale.
    // soft_pixel_cap is the one option whose last field is false. The cuda variant is experimental
    // and limited to Linux, while tessar also covers Windows.
    return RecipeDef{
        .name = "murmelo",
        .display_name = "Murmelo",
        .executable = "murmelo.bat",
        .config_section = "murmelo",
        .device_type = DEVICE_GPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = true,
        .uses_ctx_size = false,
        .options =
            {
                {"murmelo_backend", "--murmelo", "", "BACKEND", "Murmelo backend to use", group, true},
                {"murmelo_device", "--murmelo-device", "", "DEVICES",
                 "GPU to use: Tessar0, CUDA1, ... or a GPU's uuid or pci_bus_id from system-info; empty selects "
                 "automatically",
                 group, true},
                {"steps", "", 20, "SIZE", "Number of denoising steps", group, true},
                {"cfg_scale", "", 7.0, "SIZE", "CFG scale (<= 1.0 disables CFG)", group, true},
                {"width", "", 512, "SIZE", "Output image width", group, true},
                {"height", "", 512, "SIZE", "Output image height", group, true},
                {"sampler", "", "", "ARGS", "Denoising solver (e.g. euler, er_sde, unipc)", group, true},
                {"video_frames", "", 33, "SIZE", "Number of video frames", group, true},
                {"fps", "", 16, "SIZE", "Video frames per second", group, true},
                {"flow_shift", "", 0.0, "SIZE", "Video flow shift (0 = model default)", group, true},
                {"negative_prompt", "", "", "ARGS", "Negative prompt", group, true},
                {"qwen_vae_enhance", "", false, "BOOL", "Nyquist notch post-filter (removes 2px grid artifacts)", group,
                 true},
                {"film_grain", "", 0.0, "SIZE", "Film grain strength (0.0-10.0)", group, true},
                {"sharpening", "", 0.0, "SIZE", "RCAS sharpening strength (0.0-1.0)", group, true},
                {"lora_specs", "", "", "ARGS", "Comma-separated LoRA specs, e.g. \"style:0.8,sub/detail:0.5\"", group,
                 true},
                {"soft_pixel_cap", "", 0, "SIZE", pixel_cap_help, group, false},
            },
        .backends =
            {
                {"tessar",
                 BackendTier::Core,
                 BackendFormat::Python,
                 {"linux", "windows"},
                 {{"corvane_gpu", {"kv30X", "kv40X", "kv500", "kv501", "kv502", "kv60X"}}},
                 "Supported Corvane Tessar families",
                 {}},
                {"cuda",
                 BackendTier::Experimental,
                 BackendFormat::Python,
                 {"linux"},
                 {{"nvidia_gpu", {}}},
                 "NVIDIA GPUs",
                 {}},
            },
        .backend_metadata =
            {
                {"cuda",
                 {"Nimbari's PyTorch image and video diffusion engine, on NVIDIA GPUs.", "Nimbari", "Nimbari",
                  "Apache-2.0", ""}},
                {"tessar",
                 {"Nimbari's PyTorch image and video diffusion engine, tuned for Corvane GPUs.", "Nimbari", "Nimbari",
                  "Apache-2.0", ""}},
            },
        .supported_modes = {"image", "video"},
        .web_display_name = "murmelo",
        .tessar_kernel_check = true,
        .bin_backends = {"tessar", "cuda"},
        .setting_defaults = {{"lora_dir", ""}, {"upscaler_dir", ""}},
    };
}

}  // namespace

const RecipeDef& murmelo_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
