#pragma once
// What the model catalog asks of the cloud provider registry: which providers
// are configured and which models each one lists. The registry itself, with
// the providers' settings, keys and HTTP listings, comes with the cloud
// backends; until the server builds one it hands the model manager none,
// which means that no cloud provider is configured.

#include <string>
#include <vector>

#include "nimbo/model_info.h"

namespace nimbo {

// One configured cloud provider.
struct CloudProvider {
    std::string name{};
};

class CloudProviderRegistry {
public:
    virtual ~CloudProviderRegistry() = default;
    // A copy of every configured provider, in the registry's order.
    virtual std::vector<CloudProvider> list() const = 0;
    // The provider's model records (recipe "cloud", `cloud_provider` set);
    // none for an unknown provider, one without a key, or one reached over
    // plain HTTP with a key but without the insecure-HTTP opt-in. A listing
    // that fails may throw.
    virtual std::vector<ModelInfo> provider_models(const std::string& provider) const = 0;
};

// The provider's model records through the registry; none when it is null.
std::vector<ModelInfo> discover_provider_models(const CloudProviderRegistry* registry, const std::string& provider);

// The names of the registry's providers in its order; none when it is null.
std::vector<std::string> cloud_provider_names(const CloudProviderRegistry* registry);

}  // namespace nimbo
