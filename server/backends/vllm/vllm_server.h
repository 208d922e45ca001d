#pragma once
// The backend of the "vllm" recipe: the vLLM engine's vllm-server as a
// loopback child. A load resolves the model target (the repository id, or the
// local snapshot for a hub the engine cannot download from), the shipped model
// configuration with the user's "vllm_args", the GPU policy and memory budget
// and the model's quantisation into one command line, writes the start-up
// shim the "tessar" build needs and waits for "/health". Chat and completion
// requests have their output limit lowered to what the context leaves after
// the prompt (measured by the child's "/tokenize"); streams ask the child for
// usage. The child's metrics page becomes "llm.vllm.*" span attributes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/plain_forwarding.h"
#include "server/backends/vllm/vllm_args.h"
#include "server/backends/vllm/vllm_model_config.h"
#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_install_params.h"

namespace nimbo::utils {
class PrivateTempDir;
}  // namespace nimbo::utils

namespace nimbo::backends {

class VLLMServer : public PlainForwardingServer {
public:
    VLLMServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    // Stops the child and removes the shim directory.
    ~VLLMServer() override;

    // Starts vllm-server for the model or throws; a child that does not become
    // ready leaves no shim directory and a max_model_len of 0.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
    // Stops the child, then removes the shim directory.
    void unload() override;

    // Posted to the child's OpenAI routes with the output limit fitted to the context.
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    // Chat and completion streams are fitted as well and ask for usage; a body
    // that cannot be rewritten is relayed as it came. The decoding speed is
    // worked out when the child reports none.
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;

    // The child's metrics page read into attributes; empty without a child or an answer within 1 s.
    std::map<std::string, nlohmann::json> get_additional_telemetry() override;
    // "http://127.0.0.1:<port>/metrics"; empty without a child.
    std::string metrics_url() const override;
    // vllm_metrics_to_attributes; captures nothing, so it outlives the server.
    MetricsReader metrics_reader() const override;

    // The request with "max_completion_tokens" / "max_tokens" lowered so that
    // the prompt and the completion fit max_model_len; unchanged when they
    // fit, when nothing above min(max_model_len, 8192) is asked, or when the
    // prompt cannot be measured. The call's record cancels the measuring.
    nlohmann::json fit_openai_max_tokens_to_context(const nlohmann::json& request, const CallRecord& call);
    // The prompt's token count as the child's "/tokenize" gives it; 0 or less when unknown.
    int64_t count_openai_prompt_tokens(const nlohmann::json& request, const CallRecord& call);

    int64_t max_model_len() const { return max_model_len_.load(); }
    // The current shim directory; empty when there is none.
    std::string shim_dir() const;

private:
    nlohmann::json prepare_openai_request(const nlohmann::json& request, const CallRecord& call);
    void prepare_shim(utils::EnvironmentOverrides& env);
    void cleanup_shim();

    std::atomic<int64_t> max_model_len_{0};
    std::unique_ptr<utils::PrivateTempDir> shim_;  // written by load and unload only
};

// The recipe's policy: only Hugging Face's download scheme ("hf-hub") lets the
// engine fetch a model by its repository id; any other needs the local snapshot.
class VLLMOps : public BackendOps {
public:
    bool accepts_download_source(const std::string& scheme) const override;
};

const BackendOps& vllm_backend_ops();
const BackendInstallParams& vllm_install_params();
// Never yields an asset: the "tessar" build is published for Linux GPU
// families only, and every other backend is refused.
ReleaseAsset vllm_release_asset(const std::string& backend, const std::string& version,
                                const std::string& gpu_family = "");

// What the command line is built from.
struct VllmCommandInputs {
    std::string model_target{};
    int port = 0;
    std::string model_name{};
    int64_t max_model_len = 0;
    vllm::VllmTargetPolicy policy{};
    std::string quantization{};  // the detected quant_method
    vllm::ResolvedVllmConfig resolved{};
    std::string gpu_family{};
    std::optional<std::pair<uint64_t, uint64_t>> vram{};  // free and total bytes of that GPU
};

// The 13 rows: model, port, host, served name, eager mode, context, the AWQ
// quantization and dtype, prefix caching, the KV budget and memory fraction,
// speculative decoding, then the resolved arguments.
std::vector<std::string> vllm_command_args(const VllmCommandInputs& in);

// The "quant_method" of "quantization_config" in the model's config.json: from
// the local snapshot, else from the hub cache's snapshots, else (only while
// the server is not offline) from the hub. A hub that cannot be asked leaves
// it empty; so does every other failure of this optional probe.
std::string detect_quant_method(const std::string& repo_id, const std::string& snapshot_dir,
                                const std::string& registry_token, const std::string& models_cache_dir);
// The quant method of a config.json text; empty for any other shape.
std::string parse_quant_method(const std::string& text);

// "PYTHONPATH" for the shim: the directory, then ":" and the server's own
// PYTHONPATH when that is set and not empty.
std::string vllm_shim_pythonpath(const std::string& dir);
// The sitecustomize.py the "tessar" build starts with: it switches vLLM's
// NVML probe off.
std::string vllm_tessar_shim_text();

// The child's Prometheus page as "llm.vllm.*" attributes (doubles). A sample
// line counts only when its metric name is exactly one of the five and the
// value is the whole first field after the name and labels (a timestamp may
// follow); the last sample of a metric wins.
std::map<std::string, nlohmann::json> vllm_metrics_to_attributes(const std::string& page);

}  // namespace nimbo::backends
