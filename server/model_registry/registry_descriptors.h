#pragma once
// The remote model registries as the rest of the server knows them: one
// descriptor per registry in a process-wide table (Hugging Face first, then
// ModelScope).

#include <optional>
#include <string>
#include <vector>

#include "server/model_registry/model_registry.h"

namespace nimbo::models {

struct RegistryEnvVar {
    std::string name{};
    std::string purpose{};
    bool required = false;
};

struct RegistryDescriptor {
    std::string token{};
    std::vector<std::string> aliases{};  // lower-case texts that name the registry
    std::string display_name{};
    std::string scheme{};  // a checkpoint "<scheme>://org/name" names this registry
    std::string cache_dir_prefix{};
    std::string default_revision{};
    std::string endpoint_default{};  // may be empty
    std::string download_protocol{};
    std::string title{};
    std::string summary{};
    std::vector<std::string> notes{};
    std::string example{};  // a repository page URL with the placeholder "{repo}"
    std::vector<RegistryEnvVar> env{};
    std::string revision_semantics{};
    std::string staleness_basis{};
    bool search = false;
};

// Adds the descriptor, or replaces the one with the same token in place.
// Called before other threads exist.
void register_registry_descriptor(RegistryDescriptor descriptor);
// Copies, in registration order.
std::vector<RegistryDescriptor> list_registry_descriptors();
// Exact token match; null when absent. Pointers stay valid until exit.
const RegistryDescriptor* find_registry_descriptor(const std::string& token);
// Throw std::runtime_error "No repository registered for '<token>'" when absent.
const RegistryDescriptor& hugging_face_registry();
const RegistryDescriptor& model_scope_registry();
// The registry one of whose aliases equals the text lower-cased.
std::optional<RegistryId> parse_registry_token(const std::string& text);

RegistryDescriptor make_hugging_face_descriptor();
RegistryDescriptor make_model_scope_descriptor();

}  // namespace nimbo::models
