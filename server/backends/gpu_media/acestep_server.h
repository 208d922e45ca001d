#pragma once
// The backend of the "acestep" recipe: music from a style description and,
// optionally, lyrics, made by ACE-Step's ace-server child ("--models MODEL
// --host 127.0.0.1 --port P --keep-loaded") in two stages run as jobs of the
// child: "/lm" turns the description and the lyrics into the synthesis
// request, "/synth" renders it (instrumental requests skip "/lm"). Each stage
// is submitted, polled once a second (at most 1200 times) and its result
// fetched; the audio part of the synthesis result goes to the caller in one
// piece. A request whose client leaves (its cancel record) ends at the next
// check and sends nothing more to the child.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/gpu_media/gpu_media_launch.h"

namespace nimbo::backends {

class AceStepServer : public GpuMediaServer, public IAudioGenerationServer {
public:
    AceStepServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Writes the audio bytes, or one backend_error_json body; throws nothing
    // derived from std::exception.
    void audio_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;

    // One stage: true with `result` filled, or false with `error` filled;
    // `cancel` stops it. Exceptions of a request not cancelled reach the caller.
    bool run_job(const std::string& stage_path, const std::string& body, const utils::HttpRequestCancel& cancel,
                 std::string& result, std::string& error);

protected:
    std::vector<std::string> child_args(const std::string& model_dir, int port,
                                        const models::RecipeOptions& options) const override;

private:
    void generate(const nlohmann::json& request, httplib::DataSink& sink, const utils::HttpRequestCancel& cancel);
};

// Empty, blank, or "[Instrumental]" in any letter case once trimmed of
// spaces, tabs, CR and LF.
bool is_instrumental_lyrics(const std::string& lyrics);

// The bytes of the first part whose header holds "Content-Type: audio/", up
// to the next "\r\n--ace-batch-boundary"; empty when there is none.
std::string extract_audio_part(const std::string& result);

// The stage body: "caption", "synth_model" "", "output_format" "wav24", the
// request's "duration", "seed" and "steps" (as "inference_steps") when
// present, and the lyrics ("[Instrumental]" on the instrumental path, else
// the lyrics unchanged with "lm_mode" "generate" and "vocal_language").
nlohmann::json acestep_stage_body(const nlohmann::json& request);

}  // namespace nimbo::backends
