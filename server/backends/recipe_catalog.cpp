/*
 * Answers questions about recipes from one table: which modes and labels they take, which config
 * section they own and which backends run on an OS. Lookups scan recipe_defs, and the pointers
 * they return stay valid while the program runs because the table is static. mode_to_model_type
 * links the label strings to model types; filling in labels, validating them and naming a modality
 * all go through it. An unknown recipe is an ordinary case here, answered with null, false or an
 * empty list rather than an exception.
 */
#include "server/backends/recipe_catalog.h"

#include <algorithm>

#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends {

// The switch has no default, so a compiler can warn about an enumerator added without a name. The
// final return catches values outside the enum.
const char* slot_policy_name(SlotPolicy policy) {
    switch (policy) {
    case SlotPolicy::Standard:
        return "standard";
    case SlotPolicy::ExclusiveNpu:
        return "exclusive_npu";
    case SlotPolicy::CoexistByType:
        return "coexist_by_type";
    case SlotPolicy::ExclusiveHost:
        return "exclusive_host";
    case SlotPolicy::Unmetered:
        return "unmetered";
    }
    return "standard";
}

const char* backend_tier_name(BackendTier tier) {
    switch (tier) {
    case BackendTier::Core:
        return "core";
    case BackendTier::Experimental:
        return "experimental";
    case BackendTier::Guest:
        return "guest";
    }
    return "core";
}

const char* backend_format_name(BackendFormat format) {
    switch (format) {
    case BackendFormat::Native:
        return "native";
    case BackendFormat::Python:
        return "python";
    case BackendFormat::Container:
        return "container";
    }
    return "native";
}

// Order matters when two entries share a name or section, since the finders return the first
// match.
const std::vector<const RecipeDef*>& recipe_defs() {
    // Function-local so that readers running during static initialisation of
    // other units still find a complete table.
    static const std::vector<const RecipeDef*> defs = {
        &recipes::llamacpp_recipe(),    &recipes::llamacpp_zunk_recipe(), &recipes::quillon_recipe(),
        &recipes::whispercpp_recipe(),  &recipes::moonshine_recipe(),     &recipes::kokoro_recipe(),
        &recipes::sdcpp_recipe(),       &recipes::rvb_recipe(),           &recipes::talvorai_llm_recipe(),
        &recipes::vllm_recipe(),        &recipes::murmelo_recipe(),       &recipes::ds4_recipe(),
        &recipes::tessarfpx_recipe(),   &recipes::brassling_recipe(),     &recipes::gufo_recipe(),
        &recipes::cloud_recipe(),       &recipes::thinksound_recipe(),    &recipes::acestep_recipe(),
        &recipes::onnxruntime_recipe(), &recipes::trellis_recipe(),       &recipes::openmoss_recipe(),
    };
    return defs;
}

namespace {
// Builds the table before the program's entry runs, so no request pays for it.
[[maybe_unused]] const bool kTableBuilt = !recipe_defs().empty();
}  // namespace

const RecipeDef* find_recipe_def(std::string_view name) {
    for (const RecipeDef* def : recipe_defs()) {
        if (def->name == name) return def;
    }
    return nullptr;
}

// Returns a reference, so the empty list is a static rather than a temporary. An unknown recipe
// and one without modes look the same to the caller.
const std::vector<std::string>& recipe_modes(std::string_view name) {
    static const std::vector<std::string> none;
    const RecipeDef* def = find_recipe_def(name);
    return def ? def->supported_modes : none;
}

// The first supported mode is the default, so reordering a recipe's supported_modes changes how
// unlabelled models deploy.
std::string RecipeDef::default_mode(std::string_view recipe_name) {
    const auto& modes = recipe_modes(recipe_name);
    return modes.empty() ? std::string("chat") : modes.front();
}

// Matching is exact and case-sensitive. Two types have two spellings each: "embedding" and
// "embeddings", "classification" and "classifier". An empty result means an ordinary label, not an
// error, and callers use that to tell mode labels from the rest.
std::optional<ModelType> mode_to_model_type(std::string_view text) {
    struct Entry {
        std::string_view mode;
        ModelType type;
    };
    static constexpr Entry kModes[] = {
        {"chat", ModelType::Llm},
        {"embeddings", ModelType::Embedding},
        {"embedding", ModelType::Embedding},
        {"reranking", ModelType::Reranking},
        {"transcription", ModelType::Transcription},
        {"image", ModelType::Image},
        {"tts", ModelType::Tts},
        {"audio-generation", ModelType::AudioGeneration},
        {"classification", ModelType::Classification},
        {"classifier", ModelType::Classification},
        {"3d", ModelType::Mesh},
        {"video", ModelType::Video},
    };
    for (const Entry& e : kModes) {
        if (e.mode == text) return e.type;
    }
    return std::nullopt;
}

// An empty list accepts every type. Types are compared, not strings, so the label "embedding" fits
// a recipe that lists "embeddings".
bool mode_accepts_type(const std::vector<std::string>& modes, ModelType type) {
    if (modes.empty()) return true;
    return std::any_of(modes.begin(), modes.end(), [type](const std::string& mode) {
        auto t = mode_to_model_type(mode);
        return t && *t == type;
    });
}

void add_recipe_labels(std::vector<std::string>& labels, std::string_view recipe_name) {
    // Tested before the implied labels are added, so an implied label that is itself a mode cannot
    // suppress the default. For an unknown recipe the default is "chat" and nothing else is added.
    bool has_mode = std::any_of(labels.begin(), labels.end(),
                                [](const std::string& label) { return mode_to_model_type(label).has_value(); });
    if (!has_mode) labels.push_back(RecipeDef::default_mode(recipe_name));

    const RecipeDef* def = find_recipe_def(recipe_name);
    if (!def) return;
    for (const std::string& implied : def->implied_labels) {
        if (std::find(labels.begin(), labels.end(), implied) == labels.end()) {
            labels.push_back(implied);
        }
    }
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        // Every item adds at least its two quotes, so a non-empty out means an item came before.
        // The items chat and tts give 'chat', 'tts'.
        if (!out.empty()) out += ", ";
        out += '\'';
        out += item;
        out += '\'';
    }
    return out;
}

// Returns an empty string when the labels are acceptable, otherwise a message for the first
// problem found. An unknown recipe accepts any mode, but two conflicting modes are still refused.
std::string validate_model_labels(const std::vector<std::string>& labels, std::string_view recipe_name) {
    const std::string recipe(recipe_name);
    const auto& modes = recipe_modes(recipe_name);

    const std::string* first_mode_label = nullptr;
    std::optional<ModelType> first_type;
    for (const std::string& label : labels) {
        auto type = mode_to_model_type(label);
        if (!type) continue;
        if (!mode_accepts_type(modes, *type)) {
            return "recipe '" + recipe + "' cannot serve '" + label + "'. It serves " + quoted_list(modes) +
                   ". Omit the label to deploy as '" + RecipeDef::default_mode(recipe_name) + "'.";
        }
        // Two spellings of one type agree, so "embedding" with "embeddings" passes, while "chat"
        // with "tts" is refused if the recipe serves both.
        if (!first_type) {
            first_mode_label = &label;
            first_type = type;
        } else if (*type != *first_type) {
            return "a model deploys in exactly one mode, but these labels name two: '" + *first_mode_label + "' and '" +
                   label + "'. Register one model per mode.";
        }
    }

    const RecipeDef* def = find_recipe_def(recipe_name);
    if (!def) return {};

    // The type the model would deploy as: its mode label, else the recipe's first mode, else Llm.
    // This follows default_mode, so the label sets are judged against the mode an unlabelled model
    // gets.
    ModelType model_type = ModelType::Llm;
    if (first_type) {
        model_type = *first_type;
    } else if (!modes.empty()) {
        model_type = mode_to_model_type(modes.front()).value_or(ModelType::Llm);
    }

    // Each set ties a mode to labels in both directions. Take a set with mode "tts" and labels x
    // and y: a model labelled only "tts" is refused for lacking x or y, and one labelled only x is
    // refused if the recipe's first mode is "chat", because x needs "tts".
    for (const ModeLabelSet& set : def->label_sets) {
        auto set_type = mode_to_model_type(set.mode);
        if (!set_type) continue;
        const std::string* found = nullptr;
        for (const std::string& wanted : set.labels) {
            if (std::find(labels.begin(), labels.end(), wanted) != labels.end()) {
                found = &wanted;
                break;
            }
        }
        if (*set_type == model_type && !found) {
            std::string wanted = set.labels.size() == 1 ? "the '" + set.labels.front() + "' label"
                                                        : "one of the labels " + quoted_list(set.labels);
            return "recipe '" + recipe + "' cannot serve '" + set.mode + "' without " + wanted +
                   ". Add that label, or omit '" + set.mode + "' to deploy as '" +
                   RecipeDef::default_mode(recipe_name) + "'.";
        }
        if (*set_type != model_type && found) {
            return "the '" + *found + "' label needs the '" + set.mode + "' label: recipe '" + recipe + "' serves '" +
                   *found + "' models only in that mode. Add '" + set.mode + "'.";
        }
    }
    return {};
}

// Only the first supported mode counts. A recipe without modes, or whose first mode is not in the
// mode table, gets an empty name.
std::string modality_display_name(const RecipeDef& def) {
    if (def.supported_modes.empty()) return {};
    auto type = mode_to_model_type(def.supported_modes.front());
    if (!type) return {};
    switch (*type) {
    case ModelType::Llm:
        return "Text generation";
    case ModelType::Embedding:
        return "Embeddings";
    case ModelType::Reranking:
        return "Reranking";
    case ModelType::Transcription:
        return "Speech-to-text";
    case ModelType::Tts:
        return "Text-to-speech";
    case ModelType::Image:
        return "Image generation";
    case ModelType::AudioGeneration:
        return "Audio generation";
    case ModelType::Classification:
        return "Text classification";
    case ModelType::Mesh:
        return "3D generation";
    case ModelType::Video:
        return "Video generation";
    case ModelType::Unknown:
        break;
    }
    return {};
}

// Looks at the label sets alone; modes and implied labels do not count, so false does not mean the
// label is refused.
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

// The returned reference points into def, so it lives no longer than def does.
const std::string& recipe_section_key(const RecipeDef& def) {
    return def.config_section.empty() ? def.name : def.config_section;
}

const RecipeDef* find_recipe_def_by_section(std::string_view section) {
    for (const RecipeDef* def : recipe_defs()) {
        if (recipe_section_key(*def) == section) return def;
    }
    return nullptr;
}

// Later writes win: setting_defaults comes last and can replace any key set before it. With "cpu"
// in both backend lists, the section gets "cpu_args" as an empty string and "cpu_bin" as
// "builtin".
nlohmann::json recipe_default_section(const RecipeDef& def) {
    nlohmann::json section = nlohmann::json::object();
    if (def.selectable_backend) section["backend"] = "auto";
    if (def.has_args_setting) section["args"] = "";
    for (const std::string& backend : def.args_backends) section[backend + "_args"] = "";
    for (const std::string& backend : def.bin_backends) section[backend + "_bin"] = "builtin";
    if (def.setting_defaults.is_object()) {
        for (const auto& [key, value] : def.setting_defaults.items()) section[key] = value;
    }
    return section;
}

// Chosen at compile time; any platform other than Windows and Apple reports "linux".
std::string_view host_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::vector<const BackendVariant*> backends_for_os(const RecipeDef& def, std::string_view os) {
    std::vector<const BackendVariant*> out;
    for (const BackendVariant& variant : def.backends) {
        if (variant.os.count(std::string(os))) out.push_back(&variant);
    }
    return out;
}

// Name and OS must both match, so variants may share a name as long as their OS sets differ.
const BackendVariant* find_backend_variant(const RecipeDef& def, std::string_view backend, std::string_view os) {
    for (const BackendVariant& variant : def.backends) {
        if (variant.name == backend && variant.os.count(std::string(os))) return &variant;
    }
    return nullptr;
}

// Limits only narrow: a family without an entry is admitted, and an empty OS or channel set
// restricts nothing. With os {linux} and channels {stable}, "tessar" on linux with channel nightly
// is refused, while another variant with the same limit ignores the channel and is admitted.
bool family_admitted(const RecipeDef& def, const BackendVariant& variant, std::string_view family, std::string_view os,
                     std::string_view tessar_channel) {
    auto it = variant.family_limits.find(std::string(family));
    if (it == variant.family_limits.end()) return true;
    const FamilyLimit& limit = it->second;
    if (!limit.os.empty() && !limit.os.count(std::string(os))) return false;
    bool channel_applies = variant.name == "tessar" && !def.tessar_channels.empty();
    if (channel_applies && !limit.channels.empty() && !limit.channels.count(std::string(tessar_channel))) {
        return false;
    }
    return true;
}

}  // namespace nimbo::backends
