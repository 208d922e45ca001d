/*
 * Answers questions about recipes from a table of rows that is installed once and then read
 * without locks. The rows source must be set before the first lookup, because the table is built
 * on first use and kept. Most functions find a row by name and fall back to a neutral answer when
 * there is none. A second, constant table ties mode names to model types; label completion and
 * validation combine it with the row's modes and label sets. The remaining functions derive
 * default settings, pick backend variants for an operating system and recognise the collection
 * recipes.
 */
#include "server/recipes/recipe_catalog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <stdexcept>

namespace nimbo::backends {

namespace {

// Reported texts of an enumeration whose values count up from 0; an unknown value reads as the first.
template <typename Enum, size_t N>
const char* name_of(Enum value, const char* const (&names)[N]) {
    // A negative value wraps to a huge index here, so the one comparison below catches it too.
    auto index = static_cast<size_t>(value);
    return index < N ? names[index] : names[0];
}

constexpr const char* kSlotPolicyNames[] = {"standard", "exclusive_npu", "coexist_by_type", "exclusive_host",
                                            "unmetered"};
constexpr const char* kBackendTierNames[] = {"core", "experimental", "guest"};
constexpr const char* kBackendFormatNames[] = {"native", "python", "container"};
// These stop the build when a table's length and the enumerator named here disagree. The texts
// must stand in enumerator order, and a new last enumerator has to replace the one named in its
// assert.
static_assert(std::size(kSlotPolicyNames) == static_cast<size_t>(SlotPolicy::Unmetered) + 1);
static_assert(std::size(kBackendTierNames) == static_cast<size_t>(BackendTier::Guest) + 1);
static_assert(std::size(kBackendFormatNames) == static_cast<size_t>(BackendFormat::Container) + 1);

}  // namespace

const char* slot_policy_name(SlotPolicy policy) { return name_of(policy, kSlotPolicyNames); }
const char* backend_tier_name(BackendTier tier) { return name_of(tier, kBackendTierNames); }
const char* backend_format_name(BackendFormat format) { return name_of(format, kBackendFormatNames); }

namespace {

// A function-local static is ready even when it is first used during the start-up of another
// static object. It is atomic because installing and reading may happen on different threads.
std::atomic<RecipeRowsSource>& rows_source() {
    static std::atomic<RecipeRowsSource> source{nullptr};
    return source;
}

}  // namespace

// Has an effect only before the first successful recipe_defs() call; later the built table stays
// as it is.
void set_recipe_rows_source(RecipeRowsSource source) { rows_source().store(source); }

const std::vector<const RecipeDef*>& recipe_defs() {
    // Runs once, even with several threads arriving together. If it throws, the static stays
    // unbuilt, and a later call tries again with whatever source is installed by then.
    static const std::vector<const RecipeDef*> defs = [] {
        const RecipeRowsSource source = rows_source().load();
        if (source == nullptr) throw std::logic_error("The recipe table was read before its rows were installed");
        return source();
    }();
    return defs;
}

// Compares names exactly, case included, and gives null for an unknown recipe. With equal names
// the earlier row wins.
const RecipeDef* find_recipe_def(std::string_view name) {
    for (const RecipeDef* def : recipe_defs()) {
        if (def->name == name) return def;
    }
    return nullptr;
}

// Reads whichever bool member the caller points at; `otherwise` covers only an unknown recipe, not
// a trait that is false.
bool recipe_trait(std::string_view recipe, bool RecipeDef::*trait, bool otherwise) {
    const RecipeDef* def = find_recipe_def(recipe);
    return def ? def->*trait : otherwise;
}

const std::vector<std::string>& recipe_modes(std::string_view name) {
    // Gives unknown recipes a list to refer to after the call returns. Callers cannot tell an
    // unknown recipe from a row without modes.
    static const std::vector<std::string> none;
    const RecipeDef* def = find_recipe_def(name);
    return def ? def->supported_modes : none;
}

// The order of a row's modes matters, as the first is the default: {"image", "video"} gives
// "image". "chat" stands in when there are no modes or no row.
std::string RecipeDef::default_mode(std::string_view recipe_name) {
    const auto& modes = recipe_modes(recipe_name);
    return modes.empty() ? std::string("chat") : modes.front();
}

namespace {

// Each model type with the mode names that select it and the display name of its modality.
struct ModeKind {
    ModelType type;
    std::array<std::string_view, 2> modes;  // an unused slot is empty
    std::string_view modality;
};

// Read in both directions, from mode name to type and from type to modality. Each type has one
// entry, and a mode name must not appear in two, since the first match wins.
constexpr ModeKind kModeKinds[] = {
    {ModelType::Llm, {"chat"}, "Text generation"},
    {ModelType::Embedding, {"embeddings", "embedding"}, "Embeddings"},
    {ModelType::Reranking, {"reranking"}, "Reranking"},
    {ModelType::Transcription, {"transcription"}, "Speech-to-text"},
    {ModelType::Image, {"image"}, "Image generation"},
    {ModelType::Tts, {"tts"}, "Text-to-speech"},
    {ModelType::AudioGeneration, {"audio-generation"}, "Audio generation"},
    {ModelType::Classification, {"classification", "classifier"}, "Text classification"},
    {ModelType::Mesh, {"3d"}, "3D generation"},
    {ModelType::Video, {"video"}, "Video generation"},
};

}  // namespace

std::optional<ModelType> mode_to_model_type(std::string_view text) {
    // Without this, empty text would match the unused second slot of the first entry and read as
    // Llm.
    if (text.empty()) return std::nullopt;
    for (const ModeKind& kind : kModeKinds) {
        if (std::find(kind.modes.begin(), kind.modes.end(), text) != kind.modes.end()) return kind.type;
    }
    return std::nullopt;
}

// Compares types rather than spellings, so a recipe with the mode "embeddings" also accepts a
// model labelled "embedding". An empty list sets no limit, and a mode missing from the table
// matches no type.
bool mode_accepts_type(const std::vector<std::string>& modes, ModelType type) {
    if (modes.empty()) return true;
    return std::any_of(modes.begin(), modes.end(), [type](const std::string& mode) {
        auto t = mode_to_model_type(mode);
        return t && *t == type;
    });
}

// Completes a model's labels in place and only appends, so existing labels keep their order. A
// recipe that serves "image" turns {"fast"} into {"fast", "image"}, followed by its implied
// labels.
void add_recipe_labels(std::vector<std::string>& labels, std::string_view recipe_name) {
    bool has_mode = std::any_of(labels.begin(), labels.end(),
                                [](const std::string& label) { return mode_to_model_type(label).has_value(); });
    // Comes before the row lookup, so that a model of an unknown recipe still gets "chat".
    if (!has_mode) labels.push_back(RecipeDef::default_mode(recipe_name));

    const RecipeDef* def = find_recipe_def(recipe_name);
    if (!def) return;
    for (const std::string& implied : def->implied_labels) {
        // Skips a label already present, which makes a second call on the same list change
        // nothing.
        if (std::find(labels.begin(), labels.end(), implied) == labels.end()) {
            labels.push_back(implied);
        }
    }
}

// {"chat", "image"} becomes 'chat', 'image'; an empty list gives empty text.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += '\'';
        out += item;
        out += '\'';
    }
    return out;
}

namespace {

// The type the mode labels name, or the message why they do not fit: a mode the recipe does not serve,
// or two modes of different types.
struct LabelledMode {
    // Stays empty when no label is a mode name; that is not an error, and the recipe's default
    // then applies.
    std::optional<ModelType> type;
    std::string error;
};

LabelledMode labelled_mode(const std::vector<std::string>& labels, std::string_view recipe_name) {
    const auto& modes = recipe_modes(recipe_name);
    // Remembers the first mode label as written, so that the conflict message can quote both.
    const std::string* first = nullptr;
    LabelledMode out;
    for (const std::string& label : labels) {
        auto type = mode_to_model_type(label);
        if (!type) continue;
        // Tested before the conflict below: on a recipe that serves only "chat", the labels
        // {"chat", "image"} report that 'image' is not served, not that two modes collide.
        if (!mode_accepts_type(modes, *type)) {
            out.error = "recipe '" + std::string(recipe_name) + "' cannot serve '" + label + "'. It serves " +
                        quoted_list(modes) + ". Omit the label to deploy as '" + RecipeDef::default_mode(recipe_name) +
                        "'.";
            return out;
        }
        if (!first) {
            first = &label;
            out.type = type;
        } else if (*type != *out.type) {
            // Two names of one type, such as "embeddings" and "embedding", do not reach this
            // branch.
            out.error = "a model deploys in exactly one mode, but these labels name two: '" + *first + "' and '" +
                        label + "'. Register one model per mode.";
            return out;
        }
    }
    return out;
}

// The labelled type, else the type of the recipe's first mode, else llm.
ModelType model_type_of(std::optional<ModelType> labelled, const std::vector<std::string>& modes) {
    if (labelled) return *labelled;
    if (modes.empty()) return ModelType::Llm;
    return mode_to_model_type(modes.front()).value_or(ModelType::Llm);
}

// The first label of `set`, in its order, that `labels` holds; null when none.
const std::string* first_set_label(const ModeLabelSet& set, const std::vector<std::string>& labels) {
    // The set's order decides, not the order of the model's labels. The pointer refers into `set`,
    // so it stays valid only as long as the row does.
    for (const std::string& wanted : set.labels) {
        if (std::find(labels.begin(), labels.end(), wanted) != labels.end()) return &wanted;
    }
    return nullptr;
}

// Empty when a model of `type` with `labels` keeps the rule of `set`, else the message why not.
std::string label_set_error(const ModeLabelSet& set, ModelType type, const std::vector<std::string>& labels,
                            std::string_view recipe_name) {
    auto set_type = mode_to_model_type(set.mode);
    // A set whose mode is not in the table imposes no rule.
    if (!set_type) return {};
    const std::string recipe(recipe_name);
    const std::string* found = first_set_label(set, labels);
    // The rule works both ways. A model in the set's mode must carry one of its labels, which is
    // tested here; a model in another mode must carry none of them, which is tested next.
    if (*set_type == type && !found) {
        std::string wanted = set.labels.size() == 1 ? "the '" + set.labels.front() + "' label"
                                                    : "one of the labels " + quoted_list(set.labels);
        return "recipe '" + recipe + "' cannot serve '" + set.mode + "' without " + wanted +
               ". Add that label, or omit '" + set.mode + "' to deploy as '" + RecipeDef::default_mode(recipe_name) +
               "'.";
    }
    if (*set_type != type && found) {
        return "the '" + *found + "' label needs the '" + set.mode + "' label: recipe '" + recipe + "' serves '" +
               *found + "' models only in that mode. Add '" + set.mode + "'.";
    }
    return {};
}

}  // namespace

// Returns the first problem as a message for the user, or empty text when the labels fit. For an
// unknown recipe the mode list is empty, so just the clash of two modes can be reported.
std::string validate_model_labels(const std::vector<std::string>& labels, std::string_view recipe_name) {
    LabelledMode mode = labelled_mode(labels, recipe_name);
    if (!mode.error.empty()) return mode.error;
    const RecipeDef* def = find_recipe_def(recipe_name);
    if (!def) return {};
    // Without a mode label the recipe's default type is judged, so leaving the label out can still
    // break a label set of the default mode.
    const ModelType type = model_type_of(mode.type, def->supported_modes);
    for (const ModeLabelSet& set : def->label_sets) {
        std::string error = label_set_error(set, type, labels, recipe_name);
        if (!error.empty()) return error;
    }
    return {};
}

// Goes from the first mode to its type and back to that type's entry, so both spellings of a mode
// give the same text. Empty when the row has no modes or the first is not in the table.
std::string modality_display_name(const RecipeDef& def) {
    if (def.supported_modes.empty()) return {};
    auto type = mode_to_model_type(def.supported_modes.front());
    if (!type) return {};
    for (const ModeKind& kind : kModeKinds) {
        if (kind.type == *type) return std::string(kind.modality);
    }
    return {};
}

// Looks at the label sets alone: mode names and implied labels do not count unless a set lists
// them.
bool recipe_supports_label(std::string_view recipe_name, std::string_view label) {
    const RecipeDef* def = find_recipe_def(recipe_name);
    if (!def) return false;
    for (const ModeLabelSet& set : def->label_sets) {
        if (std::find(set.labels.begin(), set.labels.end(), label) != set.labels.end()) return true;
    }
    return false;
}

bool recipe_has_tessar_channels(std::string_view recipe_name) {
    const RecipeDef* def = find_recipe_def(recipe_name);
    return def && !def->tessar_channels.empty();
}

// Returns a reference into the row, so it must not be called with a temporary.
const std::string& recipe_section_key(const RecipeDef& def) {
    return def.config_section.empty() ? def.name : def.config_section;
}

// Rows may share a section, in which case the earliest one is returned.
const RecipeDef* find_recipe_def_by_section(std::string_view section) {
    for (const RecipeDef* def : recipe_defs()) {
        if (recipe_section_key(*def) == section) return def;
    }
    return nullptr;
}

// Builds the settings a recipe starts with, holding just the keys its row declares. A row that
// declares none gives an empty object, not null.
nlohmann::json recipe_default_section(const RecipeDef& def) {
    nlohmann::json section = nlohmann::json::object();
    if (def.selectable_backend) section["backend"] = "auto";
    if (def.has_args_setting) section["args"] = "";
    // A backend "cpu" listed in both loops gets "cpu_args" with empty text and "cpu_bin" with
    // "builtin".
    for (const std::string& backend : def.args_backends) section[backend + "_args"] = "";
    for (const std::string& backend : def.bin_backends) section[backend + "_bin"] = "builtin";
    // Applied last, so a row's own defaults replace the general ones set above. Unset defaults are
    // not an object and are skipped.
    if (def.setting_defaults.is_object()) {
        for (const auto& [key, value] : def.setting_defaults.items()) section[key] = value;
    }
    return section;
}

// Fixed when the program is built. The text is compared with the names in the variants' `os` sets,
// so the spellings must agree; any platform other than the first two counts as "linux".
std::string_view host_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

// Keeps the row's order. The pointers refer into `def.backends` and are valid only while that list
// is unchanged.
std::vector<const BackendVariant*> backends_for_os(const RecipeDef& def, std::string_view os) {
    std::vector<const BackendVariant*> out;
    for (const BackendVariant& variant : def.backends) {
        if (variant.os.count(std::string(os))) out.push_back(&variant);
    }
    return out;
}

// Name and system are tested together, so a row can hold variants of one name for different
// systems.
const BackendVariant* find_backend_variant(const RecipeDef& def, std::string_view backend, std::string_view os) {
    for (const BackendVariant& variant : def.backends) {
        if (variant.name == backend && variant.os.count(std::string(os))) return &variant;
    }
    return nullptr;
}

// Whether a device family may use this variant. A family without a limit is admitted, and within a
// limit an empty set restricts nothing. With `os` {"linux"} and no channels, the family is
// admitted on "linux" under any channel and refused on "windows".
bool family_admitted(const RecipeDef& def, const BackendVariant& variant, std::string_view family, std::string_view os,
                     std::string_view tessar_channel) {
    auto it = variant.family_limits.find(std::string(family));
    if (it == variant.family_limits.end()) return true;
    const FamilyLimit& limit = it->second;
    if (!limit.os.empty() && !limit.os.count(std::string(os))) return false;
    // Channels count only for the "tessar" variant of a recipe that has them; elsewhere a channel
    // limit is ignored and `tessar_channel` is not consulted.
    bool channel_applies = variant.name == "tessar" && !def.tessar_channels.empty();
    if (channel_applies && !limit.channels.empty() && !limit.channels.count(std::string(tessar_channel))) {
        return false;
    }
    return true;
}

namespace {

// The collection recipes, which have no row: a collection names other models instead of a backend's checkpoint.
enum class CollectionKind { None, Omni, Router };
struct CollectionRecipe {
    std::string_view recipe;
    CollectionKind kind;
};
constexpr CollectionRecipe kCollectionRecipes[] = {{"collection.omni", CollectionKind::Omni},
                                                   {"collection.router", CollectionKind::Router}};

// Matches the whole name, not the "collection." prefix, so a new collection recipe needs its own
// entry in the table.
CollectionKind collection_kind(std::string_view recipe) {
    for (const CollectionRecipe& entry : kCollectionRecipes) {
        if (entry.recipe == recipe) return entry.kind;
    }
    return CollectionKind::None;
}

}  // namespace

bool is_collection_recipe(const std::string& recipe) { return collection_kind(recipe) != CollectionKind::None; }
bool is_omni_recipe(const std::string& recipe) { return collection_kind(recipe) == CollectionKind::Omni; }
bool is_router_recipe(const std::string& recipe) { return collection_kind(recipe) == CollectionKind::Router; }

}  // namespace nimbo::backends
