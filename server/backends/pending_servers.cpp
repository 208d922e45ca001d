/*
 * Keeps the recipe's name from construction on, so that a load can be refused with it before any
 * checkpoint or child is touched.
 */
#include "server/backends/pending_servers.h"

#include <utility>

#include "server/service_errors.h"

namespace nimbo {

PendingBackendServer::PendingBackendServer(std::string recipe, std::string server_name, std::string log_level,
                                           ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer(std::move(server_name), std::move(log_level), model_manager, backend_manager),
      recipe_(std::move(recipe)) {}

// The arguments are ignored, so the refusal is the same for each model.
void PendingBackendServer::load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) {
    throw UnsupportedOperationException("Model loading", "recipe '" + recipe_ + "'");
}

}  // namespace nimbo
