#pragma once
// The backend of the "rvb" recipe: one model served on the NPU by the rvb
// tool's serve command on a loopback port. The load makes sure the tool is
// there, asks it whether the NPU can run models, pulls the model into the
// tool's store when it is missing or older than the store's version, and
// starts the child for the model's type. Requests check the loaded model's
// type, name the model by the tool's name and go to the child's OpenAI-style
// and decision endpoints.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

// The product's page on installing the NPU driver, named in the validation refusal.
inline constexpr const char* kNpuDriverInstallUrl = "https://nimbari.ai/driver_install.html";

class RvbServer : public WrappedServer,
                  public IEmbeddingsServer,
                  public ITranscriptionServer,
                  public IClassificationServer,
                  public ISystemOneServer {
public:
    RvbServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    // Always refused: the tool has no responses API.
    nlohmann::json responses(const nlohmann::json& request, const CallRecord& call) override;
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;
    nlohmann::json embeddings(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json classify(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::ordered_json systemone(const nlohmann::ordered_json& request, const CallRecord& call) override;

    // The rvb executable (find_rvb_executable), logged either way; may be empty.
    std::string get_rvb_path() const;
    // Pulls the model into the tool's store as the catalog's pull does (an
    // hour's limit), stopped by the load's cancel or the client's; throws on
    // failure. Returns the checkpoint.
    std::string download_model(const std::string& checkpoint, bool do_not_upgrade, const std::string& registry);
    // The serve command's arguments for the loaded model's type, before the
    // extra arguments and "--quiet".
    std::vector<std::string> serve_args(int port, int32_t ctx_size) const;

    // Posts one decision request to "/v1/systemone" and checks the answer.
    nlohmann::ordered_json send_decision_request(const nlohmann::ordered_json& request, const CallRecord& call);
    // The refusal for a model that is not a decision model.
    nlohmann::json not_decision_model_error(const std::string& operation) const;

private:
    // The refusal of `operation` for the loaded model's type.
    nlohmann::json refusal_by_type(const std::string& operation) const;
    // A copy of the request naming the model by its name in the tool's store.
    nlohmann::json with_tool_model(const nlohmann::json& request) const;
    ModelType loaded_type() const;
    std::string loaded_checkpoint() const;
};

}  // namespace nimbo::backends
