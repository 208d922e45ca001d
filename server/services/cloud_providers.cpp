#include "server/services/cloud_providers.h"

namespace nimbo {

std::vector<ModelInfo> discover_provider_models(const CloudProviderRegistry* registry, const std::string& provider) {
    if (!registry) return {};
    return registry->provider_models(provider);
}

std::vector<std::string> cloud_provider_names(const CloudProviderRegistry* registry) {
    std::vector<std::string> names;
    if (!registry) return names;
    for (const CloudProvider& provider : registry->list()) names.push_back(provider.name);
    return names;
}

}  // namespace nimbo
