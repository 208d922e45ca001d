#pragma once
// Registry ids and the texts that name where a model comes from: registry
// tokens and aliases, local origins, checkpoint texts (a repository id or a
// path), repository page URLs and "<scheme>://" checkpoints, and the
// repository folders of the model-hub cache.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_origin.h"

namespace nimbo {
struct ModelInfo;
}  // namespace nimbo

namespace nimbo::models {

struct RegistryDescriptor;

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

// The registered descriptor with exactly the id's token; throws
// std::invalid_argument "Unsupported model source '<token>'" when there is none.
const RegistryDescriptor& registry_descriptor_for(const RegistryId& id);

// The token of the registry the model's registry_source names ("huggingface"
// when it is empty); throws as parse_registry_id.
std::string model_registry_token(const ModelInfo& model);

// True when the text is not empty and names a registry (token or alias).
bool is_registry_source(const std::string& text);

// Checks the "source" and "registry_source" members of a model definition
// (a catalog row) and brings them to one form, in place: null members are
// removed, registry names must be known, repository page URLs and
// "<scheme>://" checkpoints become plain repository texts that must all name
// one registry (which becomes "source" when none was declared), and a
// definition whose main checkpoint names a repository but which names no
// registry and no source gets "source" = the default source (not for the
// "rvb" and "cloud" recipes; the function form is called only then).
// "local_import": true passes everything unchanged. Throws
// std::invalid_argument at the first problem; members changed before it stay
// changed.
void validate_model_sources(nlohmann::json& definition, const std::string& default_source);
void validate_model_sources(nlohmann::json& definition, const std::function<std::string()>& default_source);

// The rewriting part of validate_model_sources alone, over a catalog row's
// "checkpoint" and every member of its "checkpoints": repository page URL and
// "<scheme>://" checkpoints become plain repository texts, which must all name
// one registry, and that registry becomes "source" when the row declares
// none. True when a checkpoint was rewritten. Throws std::invalid_argument
// when the URLs name two registries or another one than the declared source.
bool rewrite_registry_urls(nlohmann::json& definition);

// True when the checkpoint names a repository ("org/name", "org/name:Q4")
// rather than a path.
bool is_repo_checkpoint(const std::string& checkpoint);
// The part before the first ':' (the whole text when there is none).
std::string checkpoint_repo(const std::string& checkpoint);
// The part after the first ':' (empty when there is none).
std::string checkpoint_variant(const std::string& checkpoint);

// True when the text is a repository page URL of one of the hubs (the
// Hugging Face host, ModelScope's two hosts under "/models/"); then sets the
// registry and the repository id (owner/name, without "/tree/main" or query).
// Leaves the outputs alone and answers false otherwise.
bool parse_repo_url(const std::string& text, RegistryId& registry, std::string& repository);
// True when the text starts with a registry's scheme and "://" (case
// sensitive); then sets the registry and the rest of the text, a ":variant"
// kept.
bool parse_registry_scheme_url(const std::string& text, RegistryId& registry, std::string& repository);

// The repository's folder in the model-hub cache: the registry's cache prefix
// and the id with every '/' or '\' written "--". Throws as
// registry_descriptor_for.
std::string repo_cache_dir_name(const std::string& repository, const RegistryId& registry);

// The variable's value; empty when it is unset or empty.
std::string env_or_empty(const std::string& name);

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
