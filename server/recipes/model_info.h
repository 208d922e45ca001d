#pragma once
// The record of one model of the model set. Catalog rows are parsed into it,
// the model store keeps one per name in each snapshot, and every other part of
// the server receives copies. A plain value: copies are deep except
// route_policy, whose immutable policy all copies share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/device_type.h"
#include "nimbo/gguf_metadata.h"
#include "nimbo/model_type.h"
#include "server/recipes/recipe_options.h"

namespace nimbo {

// The compiled routing policy of a "collection.router" model.
class CompiledRoutePolicy;

struct ModelInfo {
    // The key in the model set: the catalog's prefix ("user.", "extra." or
    // none) followed by the row key.
    std::string name{};
    // Role ("main", "mmproj", "draft", "lora", "rulehead" ...) to checkpoint:
    // a repository reference ("org/name" or "org/name:variant"), a local path,
    // or a cloud provider's model id. Row parsing always sets "main".
    std::map<std::string, std::string> checkpoints{};
    // Role to the local file or directory, once found.
    std::map<std::string, std::string> resolved_paths{};
    std::string recipe{};
    // In the order added; a row's own list is kept as given, duplicates included.
    std::vector<std::string> labels{};
    // Member models of a collection, in order.
    std::vector<std::string> components{};
    // Further names the model answers to; no catalog fills it.
    std::vector<std::string> additional_names{};
    bool suggested = false;
    // A local origin ("local_upload", "local_path", "extra_models_dir") or any
    // other text a row gives; empty when the row's source named a registry.
    std::string source{};
    // "huggingface", "modelscope", or empty while none is known.
    std::string registry_source{};
    // How a pull chose registry_source: "auto", the requested token, or empty.
    std::string registry_choice{};
    bool downloaded = false;
    bool update_available = false;
    // The row's own "auto_update" when it is a boolean.
    std::optional<bool> auto_update{};
    // GiB on disk: 3 decimals below 1, 2 below 10, else 1.
    double size = 0;
    // GB that must stay resident for a model that streams weights from disk.
    double min_resident_gb = 0;
    int64_t max_context_window = 0;  // tokens, 0 = unknown
    int64_t max_output_tokens = 0;   // tokens, 0 = unknown
    GgufMetadata gguf{};
    models::RecipeOptions recipe_options{};
    ModelType type = ModelType::Llm;
    DeviceType device = DEVICE_NONE;
    std::string system_prompt{};
    std::string cloud_provider{};  // empty for local models
    // Prices of a million tokens; negative means unset (readers then look in extra).
    double cost_input_per_million = -1;
    double cost_output_per_million = -1;
    // Every row key that parsing does not consume, with its value unchanged.
    std::map<std::string, nlohmann::json> extra{};
    // Set only on "collection.router" models.
    std::shared_ptr<const CompiledRoutePolicy> route_policy{};

    // The checkpoint of a role, empty when the model has none for it.
    std::string checkpoint(const std::string& role) const {
        const auto it = checkpoints.find(role);
        return it == checkpoints.end() ? std::string() : it->second;
    }
    // The resolved local path of a role, empty when none was found.
    std::string resolved_checkpoint_path(const std::string& role) const {
        const auto it = resolved_paths.find(role);
        return it == resolved_paths.end() ? std::string() : it->second;
    }
    // An extra row property that is a JSON boolean; `fallback` for anything else.
    bool extra_bool(const std::string& property, bool fallback) const {
        const auto it = extra.find(property);
        return it != extra.end() && it->second.is_boolean() ? it->second.get<bool>() : fallback;
    }
};

// Whether the list holds exactly this label: same bytes, no case folding, no trimming.
inline bool has_label(const std::vector<std::string>& labels, const std::string& label) {
    for (const std::string& candidate : labels)
        if (candidate == label) return true;
    return false;
}

}  // namespace nimbo
