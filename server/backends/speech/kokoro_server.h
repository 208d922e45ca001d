#pragma once
// The backend of the "kokoro" recipe: a Kokoro model (a directory with an
// "index.json" naming the model and voices files) in a koko child that
// speaks an OpenAI-style speech API on a loopback port. A speech request is
// relayed to it with "model" set to "kokoro" and its audio bytes stream back
// as they come; text requests are refused.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

class KokoroServer : public WrappedServer, public ITextToSpeechServer {
public:
    KokoroServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // `koko -m MODEL -d VOICES openai --ip 127.0.0.1 --port P` with
    // ESPEAK_DATA_PATH=<program dir>/espeak-ng-data, ready when "/" answers.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // Raw bytes from the child's "/v1/audio/speech"; "stream": true when the
    // request names a "stream_format".
    void audio_speech(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;
    std::vector<std::string> supported_response_formats() const override;
    std::vector<std::string> supported_stream_formats() const override;

protected:
    // "Kokoro does not support text completion. Use audio speech endpoints instead.", whatever the operation.
    nlohmann::json text_refusal(const std::string& operation) const override;
};

// The request the child gets.
nlohmann::json kokoro_child_request(const nlohmann::json& request);

namespace kokoro {

// The first "index.json" file in walk order below the repository directory;
// the directory itself when there is none or it does not exist.
class KokoroOps final : public BackendOps {
public:
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;
};

}  // namespace kokoro

const BackendOps& kokoro_backend_ops();
const BackendInstallParams& kokoro_install_params();
// "cpu" names the Linux archive; "metal" an empty name; any other backend
// throws "[KokoroServer] Unknown kokoros backend: <b>".
ReleaseAsset kokoro_release_asset(const std::string& backend, const std::string& version,
                                  const std::string& gpu_family = "");

}  // namespace nimbo::backends
