#pragma once
// The backend of the "thinksound" recipe: a text prompt becomes a short sound
// effect, one WAV file per request, made by ThinkSound's ts-server child
// ("--dir MODEL --host 127.0.0.1 --port P") and relayed to the caller as it arrives.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/gpu_media/gpu_media_launch.h"

namespace nimbo::backends {

class ThinkSoundServer : public GpuMediaServer, public IAudioGenerationServer {
public:
    ThinkSoundServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Posts the body of thinksound_request_body to the child's "/generate"
    // and relays its bytes (600 s without data end it). A "prompt" that is
    // not a string throws the JSON library's type error before anything is sent.
    void audio_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;

protected:
    std::vector<std::string> child_args(const std::string& model_dir, int port,
                                        const models::RecipeOptions& options) const override;
};

// "caption" (the prompt, "" without one), "description" (the request's
// "description", else its "cot", else the caption), and "duration", "steps",
// "cfg" and "seed" copied when present; nothing else.
nlohmann::json thinksound_request_body(const nlohmann::json& request);

}  // namespace nimbo::backends
