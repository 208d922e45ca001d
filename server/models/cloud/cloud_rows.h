#pragma once
// Keeps the cloud models of one provider in step with the published model set
// when the provider is added, authenticated or removed, without waiting for the
// next composition (which brings the same models back through the provider's
// listed catalog).

#include <functional>
#include <string>
#include <vector>

#include "server/recipes/model_info.h"

namespace nimbo::models {

class ModelStore;

class CloudRows {
public:
    using Lister = std::function<std::vector<ModelInfo>(const std::string& provider)>;

    // An empty lister makes refresh add nothing.
    CloudRows(ModelStore* store, Lister lister);

    // Replaces the provider's cloud models with a fresh listing; the number
    // added. A listed name already held by another model is skipped. What the
    // lister throws passes to the caller with the set unchanged.
    size_t refresh(const std::string& provider);
    // Removes the provider's cloud models; the number removed.
    size_t evict(const std::string& provider);
    // The provider's cloud models in the current snapshot; no rebuild.
    size_t count(const std::string& provider) const;
    // Drops the lister (the manager's teardown).
    void release_lister() { lister_ = nullptr; }

private:
    ModelStore* store_;
    Lister lister_;
};

}  // namespace nimbo::models
