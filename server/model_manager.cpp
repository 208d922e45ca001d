#include "server/model_manager.h"

#include <stdexcept>

namespace nimbo {

// Until a download service exists a missing model fails at once, never waits.
void ModelManager::download_model(const ModelInfo& model, bool, const backends::DownloadProgressCallback&,
                                  const utils::CancelToken&) {
    throw std::runtime_error("Model '" + model.name +
                             "' is not downloaded, and no download service is available to fetch it");
}

}  // namespace nimbo
