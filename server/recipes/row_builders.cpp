/*
 * Assembles the pieces of recipe rows as plain values: variants, metadata, container data, options
 * and whole rows. Variant builders fill in name, devices and summary, and several end in
 * with_traits, which stamps on tier, format and systems. The port functions both walk
 * kPortBackends, so a port's variants and metadata agree on backend names. ggml_audio_port joins
 * these parts into a complete record. Nothing mutable is kept between calls.
 */
#include "server/recipes/row_builders.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace nimbo::backends::recipes {

namespace {

// Overwrites tier, format and os whatever the variant held, so a value set for them in the
// initialiser would be lost. The builders that end here leave those three fields out.
BackendVariant with_traits(BackendVariant variant, const VariantTraits& traits) {
    variant.tier = traits.tier;
    variant.format = traits.format;
    variant.os = traits.os;
    return variant;
}

// The list stops at sm_72, and the lowest entry of turing_cuda_variant is sm_75, so the two share
// no architecture.
BackendVariant cuda12_variant(const VariantTraits& traits) {
    return with_traits({.name = "cuda12",
                        .devices = {{"nvidia_gpu", {"sm_60", "sm_61", "sm_62", "sm_70", "sm_72"}}},
                        .device_summary = "NVIDIA Pascal/Volta GPUs (CUDA 12)"},
                       traits);
}

// Keys {"abc"} give "abc" because the section key is empty; keys {"abc", "xyz"} give "xyz".
std::string key_of(const OptionKeys& keys) { return std::string(keys.key.empty() ? keys.recipe : keys.key); }

}  // namespace

// --- Backend variants --------------------------------------------------------

BackendVariant metal_variant() {
    return {.name = "metal", .os = {"macos"}, .devices = {{"metal", {}}}, .device_summary = "Apple Silicon GPU"};
}

BackendVariant x86_cpu_variant() {
    return {
        .name = "cpu", .os = {"linux", "windows"}, .devices = {{"cpu", {"x86_64"}}}, .device_summary = "x86_64 CPU"};
}

std::vector<BackendVariant> cpu_variants_per_os(const CpuSummaries& summaries, VariantTraits traits) {
    // Holds traits by reference and resets its os before with_traits copies it out, so no call
    // sees the previous system's name, while tier and format carry over to all three. The
    // parameter is by value, so the caller's object is untouched.
    auto on = [&traits](std::string os, NameSet architectures, const std::string& summary) {
        traits.os = {std::move(os)};
        return with_traits({.name = "cpu", .devices = {{"cpu", std::move(architectures)}}, .device_summary = summary},
                           traits);
    };
    return {on("windows", {"x86_64"}, summaries.on_windows), on("linux", {"arm64", "x86_64"}, summaries.on_linux),
            on("macos", {"arm64"}, summaries.on_macos)};
}

BackendVariant turing_cuda_variant() {
    return {.name = "cuda",
            .os = {"linux", "windows"},
            .devices = {{"nvidia_gpu", {"sm_100", "sm_120", "sm_121", "sm_75", "sm_80", "sm_86", "sm_89", "sm_90"}}},
            .device_summary = "NVIDIA GPUs (Turing or newer)**"};
}

// The empty architecture set means no restriction by architecture, unlike the explicit lists of
// the cuda12 and Turing variants.
BackendVariant nvidia_cuda_variant(const VariantTraits& traits) {
    return with_traits({.name = "cuda", .devices = {{"nvidia_gpu", {}}}, .device_summary = "NVIDIA GPUs"}, traits);
}

BackendVariant vulkan_variant(const VariantTraits& traits) {
    return with_traits({.name = "vulkan",
                        .devices = {{"corvane_gpu", {}}, {"cpu", {"x86_64"}}, {"nvidia_gpu", {}}},
                        .device_summary = "Vulkan-capable GPUs"},
                       traits);
}

BackendVariant tessar_variant(std::string summary, const VariantTraits& traits) {
    return with_traits({.name = "tessar",
                        .devices = {{"corvane_gpu", {"kv30X", "kv40X", "kv500", "kv501", "kv502", "kv60X"}}},
                        .device_summary = std::move(summary)},
                       traits);
}

BackendVariant fennic_npu_variant(NameSet os) {
    return {
        .name = "npu", .os = std::move(os), .devices = {{"corvane_npu", {"Fennic2"}}}, .device_summary = "Fennic2 NPU"};
}

// The tier and the device are fixed here; a spec can change only name, summary, format and
// systems.
BackendVariant lumbra_variant(const LumbraVariant& spec) {
    return {.name = spec.name,
            .tier = BackendTier::Guest,
            .format = spec.format,
            .os = spec.os,
            .devices = {{"corvane_gpu", {"kv501"}}},
            .device_summary = spec.summary};
}

// --- Credits -------------------------------------------------------------------

std::map<std::string, BackendMetadata> credited(const Credits& credits, const std::vector<Described>& described) {
    std::map<std::string, BackendMetadata> out;
    for (const Described& entry : described) {
        // Both operands are existing const strings, so the reference binds to one of them without
        // a copy.
        const std::string& publisher = entry.publisher.empty() ? credits.publisher : entry.publisher;
        // The values are positional: description, author, publisher, license, project URL. All
        // come from strings, so swapping two would still compile. A backend listed twice keeps its
        // last entry.
        out[entry.backend] = {entry.description, credits.author, publisher, credits.license, credits.project_url};
    }
    return out;
}

std::map<std::string, BackendMetadata> merged(std::vector<std::map<std::string, BackendMetadata>> parts) {
    std::map<std::string, BackendMetadata> out;
    // map::merge moves over the nodes whose key is not yet in out and leaves the others behind, so
    // the earliest map wins on a duplicate backend, the reverse of credited. It alters its source,
    // hence parts by value.
    for (auto& part : parts) out.merge(part);
    return out;
}

Credits ggml_org_credits(std::string_view project) {
    return {.author = "ggml-org and the " + std::string(project) + " contributors",
            .publisher = "ggml-org",
            .license = "MIT",
            .project_url = "https://github.com/ggml-org/" + std::string(project)};
}

// Leaves project_url empty, unlike ggml_org_credits.
Credits lumbra_toolbox_credits(std::string author) {
    return {.author = std::move(author), .publisher = "Mirel Lumbra community toolboxes", .license = "MIT"};
}

// --- C++/GGML GPU ports ------------------------------------------------------------

namespace {

// The port backends in preference order, with the ending of their descriptions.
struct PortBackend {
    std::string_view name;
    // Callers must pass traits explicitly, because default arguments do not carry through a
    // function pointer.
    BackendVariant (*variant)(const VariantTraits&);
    std::string_view ending;
};

// Supplies the summary, so that the two-parameter tessar_variant fits the one-parameter pointer in
// PortBackend.
BackendVariant port_tessar_variant(const VariantTraits& traits) {
    return tessar_variant("Supported Corvane Tessar iGPU/dGPU families (Tessar via Basaltyn)", traits);
}

// The order here is the output order of ggml_port_variants. Entries hold only views of literals
// and function addresses, so the table is a compile-time constant, ready before any dynamic
// initialisation.
constexpr PortBackend kPortBackends[] = {
    {"cuda12", cuda12_variant, "built with CUDA 12 for older NVIDIA GPUs."},
    {"cuda", nvidia_cuda_variant, "on NVIDIA GPUs."},
    {"vulkan", vulkan_variant, "on Vulkan-capable GPUs."},
    {"tessar", port_tessar_variant, "specialized for Corvane GPUs."},
};

bool lists(const std::vector<std::string>& backends, std::string_view name) {
    return std::find(backends.begin(), backends.end(), name) != backends.end();
}

}  // namespace

// Walks the table, not the argument: {"vulkan", "cuda"} yields cuda, then vulkan. A name given
// twice yields one variant, and a name absent from the table is skipped without an error.
std::vector<BackendVariant> ggml_port_variants(const std::vector<std::string>& backends) {
    std::vector<BackendVariant> out;
    for (const PortBackend& backend : kPortBackends) {
        // Format and os keep the VariantTraits defaults, native on Linux and Windows.
        if (lists(backends, backend.name)) out.push_back(backend.variant({.tier = BackendTier::Experimental}));
    }
    return out;
}

std::map<std::string, BackendMetadata> ggml_port_metadata(const GgmlPort& port,
                                                          const std::vector<std::string>& backends) {
    const Credits credits{
        .author = port.upstream + "; C++/GGML port by Nimbari", .publisher = "Nimbari", .license = port.license};
    std::vector<Described> described;
    for (const PortBackend& backend : kPortBackends) {
        if (!lists(backends, backend.name)) continue;
        // An engine "X in C++/GGML" becomes "X in C++/GGML, on NVIDIA GPUs." for cuda. No
        // publisher is given, so credited falls back to the shared one.
        described.push_back({std::string(backend.name), port.engine + ", " + std::string(backend.ending)});
    }
    return credited(credits, described);
}

// --- Container launch data -------------------------------------------------------

ContainerSpec gpu_container(std::string_view image, std::vector<std::string> capabilities) {
    return {.image = std::string(image), .devices = {"/dev/dri", "/dev/kfd"}, .capabilities = std::move(capabilities)};
}

ContainerSpec dri_container(std::string_view image) { return {.image = std::string(image), .devices = {"/dev/dri"}}; }

// --- Load options --------------------------------------------------------------

std::vector<RecipeOption> grouped(std::string_view group, std::vector<RecipeOption> options) {
    for (RecipeOption& option : options) option.group = group;
    return options;
}

// Keys {"abc", "xyz"} give the name "abc_backend" but the flag "--xyz".
RecipeOption backend_option(const OptionKeys& keys, std::string help) {
    return {std::string(keys.recipe) + "_backend", "--" + key_of(keys), "", "BACKEND", std::move(help)};
}

RecipeOption device_option(const OptionKeys& keys, std::string help) {
    return {std::string(keys.recipe) + "_device", "--" + key_of(keys) + "-device", "", "DEVICES", std::move(help)};
}

// Here the name follows the key as well: {"abc", "xyz"} gives "xyz_args" and "--xyz-args".
RecipeOption args_option(const OptionKeys& keys, std::string help) {
    return {key_of(keys) + "_args", "--" + key_of(keys) + "-args", "", "ARGS", std::move(help)};
}

RecipeOption number_option(std::string name, nlohmann::json value, std::string help) {
    return {std::move(name), "", std::move(value), "SIZE", std::move(help)};
}

RecipeOption text_option(std::string name, std::string help) {
    return {std::move(name), "", "", "ARGS", std::move(help)};
}

RecipeOption switch_option(std::string name, bool value, std::string help) {
    return {std::move(name), "", value, "BOOL", std::move(help)};
}

RecipeOption fixed_option(std::string name, std::string help) {
    RecipeOption option = number_option(std::move(name), 0, std::move(help));
    option.user_configurable = false;
    return option;
}

RecipeOption generation_option(std::string_view name, std::string help) {
    struct Shared {
        std::string_view name;
        nlohmann::json value;
        std::string_view help;
    };
    // The json values are constructed at run time, so the table is a function-local static, built
    // on the first call. At namespace scope it might not exist yet when a row is built during
    // static initialisation.
    static const Shared kShared[] = {
        {"steps", 20, ""},
        {"cfg_scale", 7.0, ""},
        {"width", 512, "Output image width"},
        {"height", 512, "Output image height"},
        {"video_frames", 33, "Number of video frames"},
        {"fps", 16, "Video frames per second"},
        {"flow_shift", 0.0, ""},
        {"soft_pixel_cap", 0,
         "Largest output area, in pixels, that images/edits infers from the first reference image when size is "
         "omitted (0 = server default)"},
    };
    auto shared =
        std::find_if(std::begin(kShared), std::end(kShared), [name](const Shared& s) { return s.name == name; });
    // Must come before shared is dereferenced, since the end iterator points at no element.
    if (shared == std::end(kShared)) throw std::invalid_argument("no shared generation option " + std::string(name));
    // An omitted help for "width" becomes "Output image width"; for "steps" the shared text is
    // empty too, so its help stays empty.
    if (help.empty()) help = shared->help;
    // The pixel cap follows the model, not the user.
    if (name == "soft_pixel_cap") return fixed_option(std::string(name), std::move(help));
    return number_option(std::string(name), shared->value, std::move(help));
}

// --- Whole rows ----------------------------------------------------------------

RecipeDef RowHead::row(RecipeDef rest) const {
    // Assigned last, so whatever rest held in these four fields is replaced. The head is only
    // copied from and can be used again.
    rest.name = name;
    rest.display_name = display_name;
    rest.executable = executable;
    rest.device_type = device_type;
    return rest;
}

RecipeDef ggml_audio_port(const GgmlAudioPort& row) {
    // One list feeds both port calls, so each variant has its metadata entry. bin_backends below
    // is written out separately, so a build added here does not appear there by itself.
    const std::vector<std::string> builds = {"cuda", "vulkan", "tessar"};
    const std::string name(row.name);
    return RecipeDef{
        .name = name,
        .display_name = std::string(row.display_name),
        .executable = std::string(row.executable),
        .device_type = DEVICE_GPU,
        .selectable_backend = true,
        .options = grouped("Audio Generation Options",
                           {
                               device_option(row.name, kGpuChoiceHelp),
                               backend_option(row.name, std::string(row.display_name) + " backend to use"),
                           }),
        .backends = ggml_port_variants(builds),
        .backend_metadata = ggml_port_metadata(row.port, builds),
        .supported_modes = {"audio-generation"},
        .tessar_channels = {"stable"},
        .bin_backends = {"vulkan", "tessar", "cuda"},
        .applies_device_env = true,
    };
}

}  // namespace nimbo::backends::recipes
