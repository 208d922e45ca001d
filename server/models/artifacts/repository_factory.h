#pragma once
// Which repository class serves which registry: one process-wide table from
// registry token to factory, filled before other threads exist and only read
// afterwards.

#include <functional>
#include <memory>
#include <string>

#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/registry_repository.h"

namespace nimbo::models {

using RepositoryFactory = std::function<std::unique_ptr<FetchableRepository>(ArtifactRef, SourcePlacement)>;

// Enters the factory under the token; a token registered before keeps its
// first factory and this one is dropped.
void register_repository_factory(const std::string& token, RepositoryFactory factory);

// The registry's repository for the reference (whose host is set to the
// registry's token) and the placement; null when no factory is registered
// for the token. What the factory throws passes through.
std::unique_ptr<FetchableRepository> make_repository_for_registry(const RegistryId& registry, ArtifactRef ref,
                                                                  SourcePlacement placement);

}  // namespace nimbo::models
