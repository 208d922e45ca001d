#pragma once
// The remote model registries as the rest of the server knows them: one
// descriptor per registry in a process-wide table (Hugging Face first, then
// ModelScope), the repository interface their factories make, and the routing
// facts of a model. The registry-backed repository itself comes later.

#include <optional>
#include <string>
#include <vector>

#include "nimbo/model_type.h"
#include "server/model_registry.h"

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

// A repository on a remote registry whose files can be listed and fetched.
// Only the search is declared so far.
class FetchableRepository {
public:
    virtual ~FetchableRepository() = default;
    // Whether search may be called; false here.
    virtual bool supports_search() const;
    // Throws std::logic_error here: ask supports_search first.
    virtual RegistrySearchPage search(const std::string& query, uint64_t limit, RegistrySearchFormat format);
};

// What a routing policy needs to know of one model.
struct RoutingModelFacts {
    ModelType model_type = ModelType::Llm;
    bool zero_shot = false;
    bool systemone = false;
    std::string unavailable_reason{};  // empty when usable here
};

// systemone: a classification model labelled "systemone" whose recipe
// supports that label; zero_shot: systemone, or a classification model
// labelled "zero-shot". The reason is left empty.
RoutingModelFacts make_routing_model_facts(ModelType type, const std::vector<std::string>& labels,
                                           const std::string& recipe);

}  // namespace nimbo::models
