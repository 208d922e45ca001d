#pragma once
// The "llamacpp-zunk" recipe: llama-server builds of the Zunk runtime. A
// placeholder with the full surface: its models join the catalog like
// llama.cpp models and their load options get the multi-token-prediction
// default, but no child can be installed or started.

#include <memory>
#include <string>

#include "server/backends/backend_manager.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends {

class LlamaCppZunkServer : public LlamaCppServer {
public:
    using LlamaCppServer::LlamaCppServer;

    // Always throws runtime_error "The Zunk backend is available on Linux
    // x86-64 only"; nothing is installed and no port is taken.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
};

// Throws invalid_argument "Unsupported Zunk backend '<v>'; expected 'zunk'"
// for any other variant, else the runtime_error of the load.
ReleaseAsset llamacpp_zunk_release_asset(const std::string& variant_key, const std::string& version,
                                         const std::string& gpu_family = "");

const BackendOps& llamacpp_zunk_backend_ops();
const BackendInstallParams& llamacpp_zunk_install_params();

}  // namespace nimbo::backends
