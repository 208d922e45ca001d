#pragma once
// The backend server class of every recipe whose backend is not built yet.
// Each is the recipe's own class, so the registry's factories already create
// the type the router will later find; its load refuses with an
// UnsupportedOperationException naming the recipe.

#include <string>

#include "server/backends/wrapped_server.h"

namespace nimbo {

// A backend server that cannot load yet; every other operation is the base's.
class PendingBackendServer : public WrappedServer {
public:
    PendingBackendServer(std::string recipe, std::string server_name, std::string log_level,
                         ModelManager* model_manager, BackendManager* backend_manager);

    // Throws UnsupportedOperationException "Model loading not supported by
    // recipe '<recipe>'"; starts nothing.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    const std::string& recipe() const { return recipe_; }

private:
    std::string recipe_;
};

#define NIMBO_PENDING_SERVER(Name)                        \
    class Name : public PendingBackendServer {            \
    public:                                               \
        using PendingBackendServer::PendingBackendServer; \
    }

#undef NIMBO_PENDING_SERVER

}  // namespace nimbo
