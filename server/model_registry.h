#pragma once
// Registry ids and the checkpoint texts that name repositories. The registry
// clients and their search come later; these records are what the model
// catalog needs of them now.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::models {

// A registry by its token, "huggingface" or "modelscope".
struct RegistryId {
    std::string token{};
    bool operator==(const RegistryId&) const = default;
};

// The registry a source text names (a token or an alias, any letter case;
// the empty text names Hugging Face). Throws std::invalid_argument
// "Unsupported model source '<text>' (expected 'huggingface' or 'modelscope')".
RegistryId parse_registry_id(const std::string& text);

// "huggingface" or "modelscope"; throws std::invalid_argument
// "Unsupported model source '<token>'" for a registry that is not registered.
std::string registry_token(const RegistryId& id);
// "Hugging Face" or "ModelScope"; same failure.
std::string registry_display_name(const RegistryId& id);

// True when the text is not empty and names a registry (token or alias).
bool is_registry_source(const std::string& text);

// "local_upload", "local_path", "extra_models_dir", in this order: origins of
// locally added models, never registry names.
const std::vector<std::string>& local_origin_tokens();

// True when the text is exactly one of the local origin tokens.
bool is_local_source(const std::string& text);

// Checks the "source" and "registry_source" members of a model definition
// (a catalog row) and brings them to one form, in place: null members are
// removed, registry names must be known, and a definition whose main
// checkpoint names a repository but which names no registry and no source
// gets "source" = default_source (not for the "rvb" and "cloud" recipes).
// "local_import": true passes everything unchecked. Checkpoints are kept as
// written. Throws std::invalid_argument at the first problem; members changed
// before it stay changed.
void validate_model_sources(nlohmann::json& definition, const std::string& default_source);

// True when the checkpoint names a repository ("org/name", "org/name:Q4")
// rather than a path.
bool is_repo_checkpoint(const std::string& checkpoint);
// The part before the first ':' (the whole text when there is none).
std::string checkpoint_repo(const std::string& checkpoint);

// What a registry search is restricted to; other values search everything.
enum class RegistrySearchFormat : int32_t { Any = 0, Gguf = 1, Quillon = 2 };

// One repository a registry search found.
struct RegistrySearchHit {
    std::string repository_id{};
    std::string display_name{};
    std::string source = "huggingface";
    std::string repository_type = "model";
    std::string description{};
    std::vector<std::string> tags{};
    std::string task{};
    uint64_t downloads = 0;
    uint64_t likes = 0;
    bool is_gguf = false;
};

struct RegistrySearchPage {
    std::vector<RegistrySearchHit> results{};
    uint64_t total = 0;  // matches the registry reports; may exceed results
};

}  // namespace nimbo::models
