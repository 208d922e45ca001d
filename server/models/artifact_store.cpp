#include "server/models/artifact_store.h"

#include "server/backends/backend_ops.h"

namespace nimbo::models {

DownloadPolicy download_policy_for(const ModelArtifactStore* store, const ModelInfo& model) {
    return backends::get_backend_ops(model.recipe).download_policy(model, store);
}

}  // namespace nimbo::models
