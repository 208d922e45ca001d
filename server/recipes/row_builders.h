#pragma once
// Builders for what several recipe rows share: backend variants, credits, load options and container
// launch data. A row names what is its own and takes the rest from here, so a shared backend, option
// or credit is written once. Only the rows use these.
//
// Every builder returns a fresh value and reads no global object with dynamic initialisation, so a row
// may be built during the static initialisation of any unit.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/recipes/recipe_catalog.h"

// Rows and builders name only the fields they set; the rest keep their empty defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbo::backends::recipes {

// --- Backend variants --------------------------------------------------------

// How a shared backend differs from row to row.
struct VariantTraits {
    BackendTier tier = BackendTier::Core;
    BackendFormat format = BackendFormat::Native;
    NameSet os = {"linux", "windows"};
};

// "metal" on macOS, on any Apple Silicon GPU.
BackendVariant metal_variant();

// "cpu" on Linux and Windows, x86_64 only ("x86_64 CPU").
BackendVariant x86_cpu_variant();

// "cpu" once per system with the architectures built for it: x86_64 on Windows, arm64 and x86_64 on
// Linux, arm64 on macOS. `traits.os` is not read.
struct CpuSummaries {
    std::string on_windows;
    std::string on_linux;
    std::string on_macos;
};
std::vector<BackendVariant> cpu_variants_per_os(const CpuSummaries& summaries, VariantTraits traits);

// "cuda" on Linux and Windows for compute capability 7.5 and newer ("NVIDIA GPUs (Turing or newer)**").
BackendVariant turing_cuda_variant();

// "cuda" on any NVIDIA GPU ("NVIDIA GPUs").
BackendVariant nvidia_cuda_variant(const VariantTraits& traits = {});

// "vulkan" on any Corvane or NVIDIA GPU and on x86_64 CPUs ("Vulkan-capable GPUs").
BackendVariant vulkan_variant(const VariantTraits& traits = {});

// "tessar" on the Corvane GPU families kv30X to kv60X.
BackendVariant tessar_variant(std::string summary, const VariantTraits& traits = {});

// "npu" on the Fennic2 NPU ("Fennic2 NPU") on the systems `os`.
BackendVariant fennic_npu_variant(NameSet os);

// A guest backend for the Corvane Mirel Lumbra chip (family kv501); by default "tessar", a container
// on Linux.
struct LumbraVariant {
    std::string name = "tessar";
    std::string summary = "Corvane Mirel Lumbra";
    BackendFormat format = BackendFormat::Container;
    NameSet os = {"linux"};
};
BackendVariant lumbra_variant(const LumbraVariant& spec);

// --- Credits -------------------------------------------------------------------

// The credit columns that backends share.
struct Credits {
    std::string author;
    std::string publisher;
    std::string license;
    std::string project_url;
};

// One backend's description; `publisher`, when not empty, replaces the shared one.
struct Described {
    std::string backend;
    std::string description;
    std::string publisher;
};

// The metadata of the `described` backends, each with `credits`.
std::map<std::string, BackendMetadata> credited(const Credits& credits, const std::vector<Described>& described);

// The union of metadata maps whose backends differ in credits.
std::map<std::string, BackendMetadata> merged(std::vector<std::map<std::string, BackendMetadata>> parts);

// The ggml-org project `project` ("llama.cpp"): its contributors, MIT, its page; ggml-org publishes.
Credits ggml_org_credits(std::string_view project);

// An engine by `author` that the community container toolboxes for Mirel Lumbra machines publish (MIT).
Credits lumbra_toolbox_credits(std::string author);

// --- C++/GGML GPU ports ------------------------------------------------------------

// Nimbari's C++/GGML ports of upstream generators share their GPU builds and credits; each description
// is `engine`, a comma and an ending by backend.
struct GgmlPort {
    std::string engine;    // "ACE-Step 1.5 music generation in C++/GGML"
    std::string upstream;  // "The ACE-Step authors", credited before the port
    std::string license;
};

// The experimental native builds `backends` ("cuda12", "cuda", "vulkan", "tessar") in that order.
std::vector<BackendVariant> ggml_port_variants(const std::vector<std::string>& backends);

// The metadata of the port's `backends`.
std::map<std::string, BackendMetadata> ggml_port_metadata(const GgmlPort& port,
                                                          const std::vector<std::string>& backends);

// --- Container launch data -------------------------------------------------------

// Image of the community llama.cpp toolboxes for Mirel Lumbra machines, shared by several forks.
inline constexpr std::string_view kLumbraLlamacppImage = "ghcr.io/lumbra-community/mirel-lumbra-llamacpp-toolboxes";

// A container that reaches the GPU through "/dev/dri" and "/dev/kfd".
ContainerSpec gpu_container(std::string_view image, std::vector<std::string> capabilities = {});

// A container that reaches the GPU through "/dev/dri" only.
ContainerSpec dri_container(std::string_view image);

// --- Load options --------------------------------------------------------------

// The help text of a device option that names a GPU by its slot, uuid or bus id.
inline constexpr char kGpuChoiceHelp[] =
    "GPU to use: Tessar0, CUDA1, ... or a GPU's uuid or pci_bus_id from system-info; auto selects automatically";

// The names an option is spelled with. The backend and device options are named after `recipe`; the
// flags and the args option after `key` (the settings section key), which is `recipe` when empty.
struct OptionKeys {
    // Implicit, as most recipes spell everything with their name.
    OptionKeys(const char* recipe_name) : recipe(recipe_name) {}
    OptionKeys(std::string_view recipe_name, std::string_view section) : recipe(recipe_name), key(section) {}

    std::string_view recipe;
    std::string_view key;
};

// `options` with `group` as their heading.
std::vector<RecipeOption> grouped(std::string_view group, std::vector<RecipeOption> options);

RecipeOption backend_option(const OptionKeys& keys, std::string help);  // "<recipe>_backend", "--<key>"
RecipeOption device_option(const OptionKeys& keys, std::string help);   // "<recipe>_device", "--<key>-device"
RecipeOption args_option(const OptionKeys& keys, std::string help);     // "<key>_args", "--<key>-args"

// Options without a command-line flag: a number ("SIZE"), a text ("ARGS", default "") and a switch
// ("BOOL").
RecipeOption number_option(std::string name, nlohmann::json value, std::string help);
RecipeOption text_option(std::string name, std::string help);
RecipeOption switch_option(std::string name, bool value, std::string help);

// A number ("SIZE", default 0, no flag) that the user does not configure.
RecipeOption fixed_option(std::string name, std::string help);

// An option of the image and video generators, with the default they share and, when `help` is empty,
// the help text they share: "steps", "cfg_scale", "width", "height", "video_frames", "fps",
// "flow_shift" or "soft_pixel_cap" (which the user does not configure). Throws std::invalid_argument
// for any other name.
RecipeOption generation_option(std::string_view name, std::string help = {});

// --- Whole rows ----------------------------------------------------------------

// What every row opens with, written on one line: the recipe's name, its display name, its program
// (empty for a recipe that starts none) and its device. A row reads
// `RowHead{"x", "X", "x-server", DEVICE_GPU}.row({...the other fields...})`.
struct RowHead {
    std::string name;
    std::string display_name;
    std::string executable;
    DeviceType device_type = DEVICE_NONE;

    // `rest` with these four fields set.
    RecipeDef row(RecipeDef rest) const;
};

// A GPU audio generator among the C++/GGML ports: device and backend options under "Audio Generation
// Options", the "cuda", "vulkan" and "tessar" builds, the stable channel, the device environment.
struct GgmlAudioPort {
    const char* name;               // "acestep"
    std::string_view display_name;  // "ACE-Step"
    std::string_view executable;
    GgmlPort port;
};
RecipeDef ggml_audio_port(const GgmlAudioPort& row);

}  // namespace nimbo::backends::recipes
