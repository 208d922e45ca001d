#pragma once
// The backend of the "whispercpp" recipe: a whisper.cpp model in a
// whisper-server child on a loopback port. A transcription is one multipart
// form POST of the uploaded bytes, held in memory, to the child's
// "/inference"; the child's answer comes back as JSON, or for the subtitle
// and text formats as {"text": <the body>}. Text requests are refused.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_install_params.h"
#include "server/utils/paths/private_temp_dir.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

class WhisperCppServer : public WrappedServer, public ITranscriptionServer {
public:
    // Creates its private directory "whisper-audio-<ns>-<hex>" in the system
    // temporary directory (8 attempts); throws "Failed to create temporary
    // directory for WhisperServer".
    WhisperCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    // Stops the child and removes the directory (a failure only warns).
    ~WhisperCppServer() override;

    // Checks the backend choice and the custom arguments, installs the
    // backend, fetches the NPU cache for "npu", and starts
    // `whisper-server -m MODEL --port PORT [custom...]`.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // Never throws: a failure is {"error": {"message": "Transcription failed:
    // ...", "type": "audio_processing_error"}}.
    nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord& call) override;

    // Posts the bytes and the request's options to the child, one
    // transcription at a time per server; throws on any failure.
    // The bytes are sent where they lie; they must outlive the call.
    nlohmann::json forward_multipart_audio_data(std::string_view audio, const std::string& file_name,
                                                const nlohmann::json& request, const CallRecord& call);

    // Fetches the model's "npu_cache" checkpoint beside the model file; logs
    // and returns on every failure.
    void download_npu_compiled_cache(const std::string& model_file, const ModelInfo& model, bool do_not_upgrade);

    // Private to this user (0700), as the audio the child converts lands in it.
    std::filesystem::path temp_directory() const { return temp_dir_.path(); }

protected:
    // "Whisper models do not support <operation>. Use audio transcription endpoints instead."
    nlohmann::json text_refusal(const std::string& operation) const override;

private:
    utils::PrivateTempDir temp_dir_;
    std::mutex inference_mutex;  // one POST to the child at a time
};

// The reserved flags of `whispercpp_args` at load ("-m", "--model", "--port").
std::string whisper_custom_args_refusal(const std::string& custom_args);

const BackendInstallParams& whispercpp_install_params();
// Throws "[WhisperServer] Unknown whisper backend: <b>".
ReleaseAsset whispercpp_release_asset(const std::string& backend, const std::string& version,
                                      const std::string& gpu_family = "");

}  // namespace nimbo::backends
