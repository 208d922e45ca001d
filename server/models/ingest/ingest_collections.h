#pragma once
// The collection side of the model ingest: checks a collection definition
// before it is registered, registers a collection's components (and the
// inline definitions that come with them) as user models, loads a
// collection's manifest from the repository that publishes it (the cached
// copy when offline), and fills a collection model's components, size and
// system prompt from that cached manifest. Component names are compared
// without a leading "user.".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/recipes/model_info.h"

namespace nimbo::models {

struct IngestDeps;
class ModelIngest;

// The components a manifest or a collection definition names, registered
// with the rights of the request that brought them.
struct ComponentRegistration {
    const nlohmann::json& components;  // names, with or without "user."
    const nlohmann::json& models;      // inline definitions of some of them
    const std::string& registry;       // the source an inline definition without one gets
    bool is_admin = false;             // their backend arguments need an admin request
};

// A collection's manifest whose components are registered.
struct ManifestComponents {
    std::string source;         // the repository that publishes the manifest
    std::string registry;       // the registry it is read from
    bool prefer_cache = false;  // the cached copy even when online
    bool is_admin = false;      // the components' backend arguments need an admin request
};

class CollectionIngest {
public:
    CollectionIngest(const IngestDeps* deps, ModelIngest* ingest) : deps(deps), ingest(ingest) {}

    // The first problem of the definition; nothing when it is acceptable.
    std::optional<std::string> validate_collection_definition(const std::string& name,
                                                              const nlohmann::json& definition) const;
    // Registers the components defined inline that are not registered yet as
    // "user." models and, when a name is given, the collection with the
    // registered names as its components; returns those names.
    std::vector<std::string> register_components(const ComponentRegistration& registration,
                                                 const std::string& collection_name,
                                                 const nlohmann::json& collection_definition) const;
    // The repository's manifest: cached when offline or preferred, else
    // downloaded (the cached copy when the refresh fails).
    nlohmann::json fetch_manifest(const std::string& source, const std::string& registry, bool prefer_cache) const;
    // The manifest's components registered with the rights of the request
    // that fetched it: its backend arguments need an admin request.
    std::vector<std::string> register_manifest_components(const ManifestComponents& manifest) const;
    void apply_collection_manifest(ModelInfo& model) const;

    const IngestDeps* deps;
    ModelIngest* ingest;
};

// The first ".json" file of the repository's active snapshot whose "recipe"
// is a collection recipe; null when there is none. Files over 5 MiB are
// passed over.
nlohmann::json read_collection_manifest(const IngestDeps& deps, const std::filesystem::path& repo_dir);
// recipe, source and checkpoint differences of an inline definition from the registered model.
std::string collection_component_drift(const ModelInfo& registered, const nlohmann::json& definition);
ModelInfo model_info_from_definition(const nlohmann::json& definition);

}  // namespace nimbo::models
