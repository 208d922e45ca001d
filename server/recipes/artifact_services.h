#pragma once
// The model store's services as the per-recipe policies see them: whether a
// model's artifacts are all on disk, and the fetch service that downloads them
// into the model cache, reporting progress. The model store implements both;
// policies only hand a model to them.

#include <functional>
#include <string>

#include "nimbo/download_progress.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/http_client.h"

namespace nimbo::models {

class ArtifactSourceBinder;

class ArtifactPresence {
public:
    // True when every checkpoint whose files the store owns is present,
    // complete and valid.
    virtual bool complete(const ModelInfo& model) const = 0;

protected:
    ~ArtifactPresence() = default;
};

class ArtifactFetchService {
public:
    virtual ~ArtifactFetchService() = default;
    // Downloads the model's artifacts; `progress` returns false to stop.
    // Throws on failure and on cancellation.
    virtual void fetch(const ModelInfo& model, const std::function<bool(const DownloadProgress&)>& progress,
                       const utils::HttpRequestCancel& cancel) = 0;
    // The token of the registry the model downloads from; empty when the
    // service cannot say. For a policy that fetches its files itself.
    virtual std::string registry_token_for(const ModelInfo& model) const {
        (void)model;
        return {};
    }
    // What makes the repositories those files come from; null when none.
    virtual const ArtifactSourceBinder* source_binder() const { return nullptr; }
};

}  // namespace nimbo::models
