#pragma once
// The backend of the "talvorai-llm" recipe: an LLM on the NPU served by
// talvorai-server, which loads one model directory (the one holding
// genai_config.json) and answers OpenAI-style chat completion, completion
// and responses requests on a loopback port. Requests pass through the plain
// forwarders unchanged.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/plain_forwarding.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

class TalvorAiLlmServer : public PlainForwardingServer {
public:
    // The level is "debug" only when `log_level` is exactly "debug".
    TalvorAiLlmServer(const std::string& log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Installs the "npu" backend when needed and starts
    // `talvorai-server -m DIR --port P --ctx-size N [--verbose]`.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
};

const BackendOps& talvorai_llm_backend_ops();
const BackendInstallParams& talvorai_llm_install_params();
// The directory below `path` (at any depth, the walk's first) that holds a
// regular file genai_config.json; empty when there is none or `path` does not
// exist. A walk error other than absence throws the file-system error.
std::string resolve_talvorai_model_dir(const std::string& path);

}  // namespace nimbo::backends
