#pragma once
// The recipe table: one immutable description per backend kind the server can
// run a model on, in a fixed order, with the lookups the rest of the server
// asks of it. Everything here is built on first use and never changes, so any
// thread may read it without a lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/device_type.h"
#include "nimbo/model_type.h"

namespace nimbo::backends {

// How a recipe's models count against the loaded-model limits.
enum class SlotPolicy : int32_t {
    Standard = 0,       // counted like any model
    ExclusiveNpu = 1,   // loading one evicts every NPU model
    CoexistByType = 2,  // one model per model type
    ExclusiveHost = 3,  // shares the machine with no other local model
    Unmetered = 4,      // never counted or evicted
};

enum class BackendTier : int32_t { Core = 0, Experimental = 1, Guest = 2 };
enum class BackendFormat : int32_t { Native = 0, Python = 1, Container = 2 };

// The reported texts: "standard", "exclusive_npu", ...; "core", ...; "native", ...
const char* slot_policy_name(SlotPolicy policy);
const char* backend_tier_name(BackendTier tier);
const char* backend_format_name(BackendFormat format);

// Sets hold their members in ascending byte order, which is also the order in
// which they are listed.
using NameSet = std::set<std::string>;

// One load option of a recipe.
struct RecipeOption {
    std::string name;              // "llamacpp_args"
    std::string cli_flag;          // "--llamacpp-args"; empty when the option has none
    nlohmann::json default_value;  // reported as "default"
    std::string type_name;         // help placeholder: "ARGS", "BACKEND", "DEVICES", "SIZE", "BOOL"
    std::string help;
    std::string group;  // heading the option is listed under
    bool user_configurable = true;
};

// Where a device family of a backend is offered. An empty set does not limit.
struct FamilyLimit {
    NameSet os;
    NameSet channels;  // tessar release channels
};

// One backend of a recipe. Two entries of a recipe may share a name when they
// differ by operating system.
struct BackendVariant {
    std::string name;  // "vulkan", "tessar", "cuda", "cpu", "metal", "system", "npu" ...
    BackendTier tier = BackendTier::Core;
    BackendFormat format = BackendFormat::Native;
    NameSet os;  // "linux", "macos", "windows"
    // Device key ("cpu", "corvane_gpu", "corvane_npu", "nvidia_gpu", "metal") to
    // the families supported on it; an empty set means every family.
    std::map<std::string, NameSet> devices;
    std::string device_summary;
    std::map<std::string, FamilyLimit> family_limits;
};

// Descriptive texts of one backend, reported under these keys.
struct BackendMetadata {
    std::string description;
    std::string author;
    std::string publisher;
    std::string license;
    std::string project_url;
};

// Launch data of a container backend.
struct ContainerSpec {
    std::string image;                        // reference without tag or digest
    std::vector<std::string> devices{};       // "/dev/dri", "/dev/kfd"
    std::vector<std::string> capabilities{};  // "SYS_PTRACE"
    std::vector<std::string> image_suffixes{};
};

// A mode and the capability labels that need it.
struct ModeLabelSet {
    std::string mode;
    std::vector<std::string> labels;
};

struct RecipeDef {
    std::string name;
    std::string display_name;
    // Backend program; empty for a recipe that starts none of its own, whose
    // settings key then does not count as a recipe section.
    std::string executable;
    // Settings section key when not empty, else `name`.
    std::string config_section;
    DeviceType device_type = DEVICE_NONE;
    SlotPolicy slot_policy = SlotPolicy::Standard;
    bool selectable_backend = false;
    bool uses_ctx_size = false;
    bool dynamic_models = false;
    std::vector<RecipeOption> options;
    std::vector<BackendVariant> backends;  // preference order
    std::map<std::string, BackendMetadata> backend_metadata;
    std::vector<std::string> supported_modes;  // the first is the default mode
    std::vector<std::string> implied_labels;
    std::string web_display_name;  // empty: display_name stands in
    std::vector<std::string> tessar_channels;
    bool exposes_metrics = false;
    bool tessar_kernel_check = false;
    bool backend_downloads_models = false;
    bool has_args_setting = false;
    std::vector<std::string> args_backends;
    std::vector<std::string> bin_backends;
    nlohmann::json setting_defaults = nlohmann::json::object();
    bool streams_from_disk = false;
    std::map<std::string, ContainerSpec> container_specs;
    std::vector<ModeLabelSet> label_sets;
    bool applies_device_env = false;
    // The flags of the backend's own programs that no "*_args" text may hold:
    // where it listens, and the model, input and output files it reads or writes.
    NameSet forbidden_flags{};
    // The flags that make it run code downloaded with a model; empty when that
    // is "--trust-remote-code" alone.
    NameSet remote_code_flags{};
    // The flags of forbidden_backend_flags that its "*_args" may hold all the
    // same, each with the folder of the server's cache directory its program
    // gets for the value: a path relative to that folder, never leaving it.
    std::map<std::string, std::string> server_folder_flags{};

    // What the server knows of the recipe's program beyond its options.
    // Its models are served by a cloud provider: they need no room on this host, hold no files and may
    // be of any type.
    bool remote = false;
    // Its checkpoints name hub repositories: a registry source is inferred for them and the update scan
    // compares them. False for a program that names its own models, and for remote models.
    bool hub_checkpoints = true;
    // Its main checkpoint is one .gguf file, whose header tells the model's card.
    bool gguf_main_file = false;
    // Its child is llama.cpp's llama-server, with that program's extensions: it takes a JSON schema on a
    // plain completion, the body as it came (long strings and all), images only through a projector
    // (mmproj) or a "vision" model, audio in chat for "chat-transcription" models, and names the stop
    // word only in its verbose record.
    bool llama_server_extensions = false;
    // Its "cuda" build bundles a CUDA runtime that needs a minimum NVIDIA driver.
    bool checks_cuda_driver = false;
    // Its "tessar" build is pinned per GPU family as well as by the plain pin.
    bool tessar_pin_per_gpu_family = false;
    // An upscale request may name its factor ("upscale_factor").
    bool takes_upscale_factor = false;

    // First supported mode of the named recipe, or "chat" when it lists none or
    // is not in the table.
    static std::string default_mode(std::string_view recipe_name);
};

// The source of the table's rows. Each row belongs to its backend, which a
// higher floor holds: the backend registry installs its source before the
// program's entry runs.
using RecipeRowsSource = std::vector<const RecipeDef*> (*)();
void set_recipe_rows_source(RecipeRowsSource source);

// The recipes in table order, read from the installed source on first use; a
// recipe's index is its reported "order". Throws std::logic_error while no
// source is installed.
const std::vector<const RecipeDef*>& recipe_defs();

// Exact, case-sensitive match on the recipe name; null when absent.
const RecipeDef* find_recipe_def(std::string_view name);
// The named recipe's trait (&RecipeDef::remote ...); `otherwise` for a recipe not in the table.
bool recipe_trait(std::string_view recipe, bool RecipeDef::*trait, bool otherwise = false);

// The recipe's supported modes; empty for a name not in the table.
const std::vector<std::string>& recipe_modes(std::string_view name);

// The model type of a mode name ("chat", "embeddings", "embedding", ...);
// nothing when the text is not a mode name.
std::optional<ModelType> mode_to_model_type(std::string_view text);

// True when `modes` is empty or one of its mode names has type `type`.
bool mode_accepts_type(const std::vector<std::string>& modes, ModelType type);

// Completes a model's labels in place: the recipe's default mode when no label
// names a mode, then every implied label not yet present.
void add_recipe_labels(std::vector<std::string>& labels, std::string_view recipe_name);

// Empty when the labels fit the recipe, else the message that says why.
std::string validate_model_labels(const std::vector<std::string>& labels, std::string_view recipe_name);

// "'a', 'b'"; empty text for an empty list.
std::string quoted_list(const std::vector<std::string>& items);

// Display name of the recipe's main modality ("Text generation", ...); empty
// when its first mode is missing or not a mode name.
std::string modality_display_name(const RecipeDef& def);

bool recipe_supports_label(std::string_view recipe_name, std::string_view label);
bool recipe_has_tessar_channels(std::string_view recipe_name);

// --- Settings ------------------------------------------------------------

// The key of the recipe's settings section: `config_section`, else `name`.
const std::string& recipe_section_key(const RecipeDef& def);

// The first recipe (table order) whose section key equals `section`.
const RecipeDef* find_recipe_def_by_section(std::string_view section);

// The recipe's default settings section: "backend", "args", the per-backend
// "_args" and "_bin" keys, then `setting_defaults` over them. An empty object
// means the recipe has no section.
nlohmann::json recipe_default_section(const RecipeDef& def);

// --- Operating systems and device families --------------------------------

// Name of the running system as the table spells it: "linux", "macos" or
// "windows".
std::string_view host_os_name();

// The recipe's backends listed for `os`, in preference order.
std::vector<const BackendVariant*> backends_for_os(const RecipeDef& def, std::string_view os);

// The first backend named `backend` that is listed for `os`; null when none.
const BackendVariant* find_backend_variant(const RecipeDef& def, std::string_view backend, std::string_view os);

// Whether the family limits of `variant` admit `family` on `os` with the
// configured tessar channel. The channel counts only for the "tessar" backend
// of a recipe with tessar channels. A family without a limit is admitted.
bool family_admitted(const RecipeDef& def, const BackendVariant& variant, std::string_view family, std::string_view os,
                     std::string_view tessar_channel);

// The collection recipes: "collection.omni" and "collection.router".
bool is_collection_recipe(const std::string& recipe);
bool is_omni_recipe(const std::string& recipe);
bool is_router_recipe(const std::string& recipe);

}  // namespace nimbo::backends
