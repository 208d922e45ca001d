#pragma once
// The fetch service as the per-recipe policies see it: it downloads a model's
// artifacts into the model cache, reporting progress. The model store builds
// the service; policies only hand a model to it.

#include <functional>
#include <string>

#include "nimbo/download_progress.h"
#include "nimbo/model_info.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/utils/http_client.h"

namespace nimbo::models {

class ArtifactFetchService {
public:
    virtual ~ArtifactFetchService() = default;
    // Downloads the model's artifacts; `progress` returns false to stop.
    // Throws on failure and on cancellation.
    virtual void fetch(const ModelInfo& model, const std::function<bool(const DownloadProgress&)>& progress,
                       const utils::HttpRequestCancel& cancel) = 0;
};

}  // namespace nimbo::models
