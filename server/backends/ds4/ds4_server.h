#pragma once
// The backend of the "ds4" recipe: the DS4 engine (ds4-server) in the
// container pinned for its backend "tessar". Before each start the model's
// files are weighed against the integrated GPU's memory: a model that fits
// with 16 GiB to spare runs wholly in memory (and may take a draft model),
// any other streams its weights from the SSD with caches sized from that
// memory. User messages lose a leading "/no_think\n" before the engine sees
// them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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

struct Ds4MemoryPlan {
    bool fits_in_memory = false;
    int32_t cache_experts_gb = 0;
    int32_t model_cache_gb = 0;
    int32_t free_reserve_gb = 0;
};

// Size of the file in GiB; 0 for an empty text or a size that cannot be read.
double file_size_gb(const std::string& path);
// The "main" file plus the "draft" file, in GiB.
double ds4_model_files_gb(const ModelInfo& model);
// The larger of the integrated GPU's dedicated and shared memory in GiB; 0
// without one or on any failure.
double integrated_gpu_memory_gb();
// From the GPU's memory and the model files' size, both in GiB.
Ds4MemoryPlan plan_ds4_memory(double memory_gb, double files_gb);

// The request with the first "/no_think\n" cut from each user message whose
// content is a text starting with it; anything else untouched.
nlohmann::json strip_no_think_prefix(nlohmann::json request);

// The 11 flags ds4_args may not hold.
const std::set<std::string>& ds4_reserved_args();

// The inputs of one launch, after the model path is found and the port chosen.
struct Ds4LaunchInput {
    std::string model_path{};
    std::string draft_path{};  // empty when the model has none
    Ds4MemoryPlan plan{};
    int64_t ctx_size = 0;
    std::string custom_args{};
    int port = 0;
};

// The engine's arguments, extra paths, environment, port and health path.
// Throws std::invalid_argument "Invalid custom ds4-server arguments:\n..."
// for a reserved flag in the custom arguments.
BackendLaunchSpec ds4_launch_spec(const Ds4LaunchInput& input);

// The model file to give the engine: the resolved "main" path when it exists,
// else the "main" checkpoint when it is an absolute path that exists inside
// one of `allowed_roots` (the model cache and the extra models directory).
// Throws std::runtime_error for an absolute checkpoint elsewhere, naming why,
// and "ds4: no local GGUF found for model ..." when nothing exists.
std::string ds4_model_path(const std::string& model_name, const ModelInfo& model,
                           const std::vector<std::string>& allowed_roots);

class Ds4Server : public PlainForwardingServer {
public:
    Ds4Server(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
    // Posts strip_no_think_prefix of the request to "/v1/chat/completions".
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    // A streamed chat body is rewritten the same way when it parses as JSON.
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;
};

class Ds4Ops : public BackendOps {
public:
    // The GGUF header's context length and metadata when the "main" file reads.
    void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const override;
    // GiB left for the context cache by the memory plan's rules.
    std::optional<double> estimate_memory(const ModelInfo& model, double available_gib) const override;

    // As estimate_memory, with the integrated GPU's memory given.
    static std::optional<double> estimate_with_memory(const ModelInfo& model, double available_gib, double memory_gb);
};

const BackendOps& ds4_backend_ops();
const BackendInstallParams& ds4_install_params();

}  // namespace nimbo::backends
