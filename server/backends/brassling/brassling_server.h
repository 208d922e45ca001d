#pragma once
// The backend of the "brassling" recipe: the Brassling engine, which exists
// only as a container image and takes every setting from its environment
// (the model's files, the port, the context size). It targets the integrated
// GPU kv501, whose kernel must offer shared virtual memory and the fixed
// compute-wave save area; a host that lacks them is a setup problem.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/plain_forwarding.h"
#include "server/backends/server_process.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

inline constexpr int64_t kBrasslingContextWindow = 262144;

// Whitespace-separated name and decimal value pairs, up to the first pair
// whose value does not read; a repeated name keeps its last value.
std::map<std::string, uint64_t> parse_kfd_properties(const std::string& text);
// The "kernel_svm" or "kernel_cwsr" failure of a kv501 node's properties; none
// when the kernel has both features.
std::optional<SetupCheckFailure> brassling_kernel_problem(const std::string& properties);

// The environment, the four extra paths (empty ones included), the port and
// "/health" of one launch; no executable and no arguments.
BackendLaunchSpec brassling_launch_spec(const ModelInfo& model, int64_t ctx_size, int port);
// "ctx_size" when it is a JSON integer above 0, else the engine's window.
int64_t brassling_ctx_size(const models::RecipeOptions& options);

class BrasslingServer : public PlainForwardingServer {
public:
    BrasslingServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    ~BrasslingServer() override;

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
};

class BrasslingOps : public BackendOps {
public:
    // The engine's fixed window, whatever the files say.
    void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const override;
    // A missing, non-integer or non-positive "ctx_size" becomes the window.
    void validate_load_options(const ModelInfo& model, models::RecipeOptions& options) const override;
    // The kernel check of the first kv501 node; none without one.
    std::optional<SetupCheckFailure> host_setup_problem(const std::string& backend) const override;
};

const BackendOps& brassling_backend_ops();
const BackendInstallParams& brassling_install_params();

}  // namespace nimbo::backends
