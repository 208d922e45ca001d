#pragma once
// Two small services beside the catalog rows. The registry self-description
// tells a client which model sources the server knows: every remote registry
// and every catalog of the current model set. The collection hooks let the
// check of a "collection.router" definition see models: registered ones
// through the model store, and components defined inline in the definition.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/artifacts/registry_repository.h"
#include "server/models/catalog/model_catalog.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

// {"registries", "catalogs", "source_tokens", "local_origin_tokens",
// "pull_source_values"} for the given catalogs, in their order.
nlohmann::json registry_documents(const std::vector<CatalogDescriptor>& catalogs);
nlohmann::json catalog_descriptor_json(const CatalogDescriptor& descriptor);
nlohmann::json registry_document_json(const RegistryDescriptor& descriptor);

// The store's name resolution for the hooks; may throw.
using ResolveModelName = std::function<std::string(const std::string& name)>;
// The store's registered record of a name; throws for an unknown one.
using GetModel = std::function<ModelInfo(const std::string& name)>;

// The resolved name; nothing when resolving throws.
std::optional<std::string> collection_hook_resolve_name(const ResolveModelName& resolve, const std::string& name);
// The routing facts of a registered model with its backend's refusal as the
// problem text; nothing when anything throws (an unknown name included).
std::optional<RoutingModelFacts> collection_hook_model_facts(const GetModel& get, const std::string& name);
// The facts of the component defined inline under the name (a leading
// "user." ignored); nothing when there is none. A type error inside the
// element passes through.
std::optional<RoutingModelFacts> collection_hook_inline_facts(const nlohmann::json& definition,
                                                              const std::string& name);

// The first element of the definition's "models" array with that name.
std::optional<nlohmann::json> find_inline_definition(const nlohmann::json& definition, const std::string& name);
// "model_name" when a string, else "id" when a string, without a leading
// "user."; empty otherwise.
std::string inline_definition_name(const nlohmann::json& element);
// An object whose "components" is a non-empty array and whose "models" is an array.
bool is_collection_manifest(const nlohmann::json& value);

}  // namespace nimbo::models
