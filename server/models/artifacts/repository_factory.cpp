/*
 * Keeps a table from registry token to the function that builds its repository, so a caller gets
 * one without knowing its class.
 */
#include "server/models/artifacts/repository_factory.h"

#include <map>

namespace nimbo::models {
namespace {

std::map<std::string, RepositoryFactory>& factories() {
    // Built on first use, so a static initialiser in another source file can register whatever the
    // initialisation order.
    static std::map<std::string, RepositoryFactory> table;
    return table;
}

}  // namespace

void register_repository_factory(const std::string& token, RepositoryFactory factory) {
    factories().emplace(token, std::move(factory));
}

std::unique_ptr<FetchableRepository> make_repository_for_registry(const RegistryId& registry, ArtifactRef ref,
                                                                  SourcePlacement placement) {
    const auto it = factories().find(registry.token);
    if (it == factories().end()) return nullptr;
    ref.host = registry.token;
    return it->second(std::move(ref), std::move(placement));
}

}  // namespace nimbo::models
