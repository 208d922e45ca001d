#pragma once
// The backend of the "moonshine" recipe: a Moonshine model directory in a
// moonshine-server child that listens on two loopback ports, an HTTP port
// ("/health", "/inference") and, two above it, a TCP port for streaming
// transcription whose address the realtime sessions connect to. File
// transcriptions are one multipart form POST each, concurrent; text requests
// are refused.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_install_params.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

class MoonshineServer : public WrappedServer, public ITranscriptionServer, public IStreamingTranscriptionServer {
public:
    MoonshineServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // `moonshine-server --model-path DIR --model-arch N --port P --tcp-port P+2
    // [custom...]` with PYTHONNOUSERSITE=1; P + 1 is held free as well.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // Never throws: failures are error documents with "status_code".
    nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord& call) override;
    // Throws on a failure before or during the exchange; a child's error
    // status comes back as an error document.
    // The bytes are sent where they lie; they must outlive the call.
    nlohmann::json forward_multipart_audio_data(std::string_view audio, const std::string& file_name,
                                                const nlohmann::json& request, const CallRecord& call);

    // "tcp://127.0.0.1:<tcp port>", empty before a load chose one.
    std::string streaming_transcription_address() const override;

protected:
    // "Moonshine models do not support <operation>. Use audio transcription endpoints instead."
    nlohmann::json text_refusal(const std::string& operation) const override;

private:
    std::atomic<int> tcp_port{0};
};

// The "--model-arch" number: the catalog's "moonshine_arch" when 0 or more,
// else 2 for a checkpoint naming "tiny", 4 for "small", else 5 (any case).
// Throws the JSON library's type error for a "moonshine_arch" that is not a
// number, a boolean or null.
int moonshine_model_arch(const ModelInfo& model);

// The child's answer: 200 is its JSON, or {"text": body} when that is not
// JSON; another status an error document, 400 with "invalid_request_error"
// for a 400 or a 500 saying "Not a valid RIFF file".
nlohmann::json moonshine_reply(int status, const std::string& body);

const BackendInstallParams& moonshine_install_params();
ReleaseAsset moonshine_release_asset(const std::string& backend, const std::string& version,
                                     const std::string& gpu_family = "");

}  // namespace nimbo::backends
