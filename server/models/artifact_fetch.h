#pragma once
// The fetch service as the per-recipe policies see it: it downloads a model's
// artifacts into the model cache, reporting progress. The model store builds
// the service; policies only hand a model to it.

#include <cstdint>
#include <functional>
#include <string>

#include "nimbo/model_info.h"
#include "server/utils/http_client.h"

namespace nimbo::models {

// Progress of one download; fields a reporter does not know keep their zero value.
struct DownloadProgress {
    std::string file{};  // the file (or image reference) being fetched
    int32_t file_index = 0;
    int32_t total_files = 0;
    int64_t bytes_downloaded = 0;
    int64_t bytes_total = 0;
    int32_t percent = 0;  // 0 to 100
    bool complete = false;
};

class ArtifactFetchService {
public:
    virtual ~ArtifactFetchService() = default;
    // Downloads the model's artifacts; `progress` returns false to stop.
    // Throws on failure and on cancellation.
    virtual void fetch(const ModelInfo& model, const std::function<bool(const DownloadProgress&)>& progress,
                       const utils::HttpRequestCancel& cancel) = 0;
};

}  // namespace nimbo::models
