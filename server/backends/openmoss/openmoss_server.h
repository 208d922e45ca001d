#pragma once
// The backend of the "openmoss" recipe: OpenMOSS speech and sound-effect
// models on a GPU, served by moss-tts-server ("--model MODEL --host 127.0.0.1
// --port P --no-webui"). One model answers speech ("/v1/audio/speech"), with
// a cloned voice (a reference WAV in the request) or a designed one (a
// description), and sound effects ("/sfx"); the child's bytes are relayed as
// they arrive.
//
// A designed voice is rendered once per description by a second, short-lived
// child on the model's "voicegen" checkpoint while the speech child is
// stopped; the WAV it returns then goes with every speech request of that
// description as its reference. Concurrency: voice_lock_ is a reader/writer
// lock. Speech and sound requests hold it shared for their whole forward; a
// request that must design a voice, the end of a load, unload and destruction
// hold it exclusively, so a design waits for the speech of other clients
// that is under way (it never stops the child under them) and keeps new
// requests waiting until it ends. designing_ is read without the lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/wrapped_server.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

// Description -> base64 WAV, at most `capacity` entries: storing past it
// drops the entry used least recently. Not synchronised.
class DesignedVoiceCache {
public:
    explicit DesignedVoiceCache(std::size_t capacity) : capacity_(capacity) {}
    // The stored WAV, which becomes the most recently used; nothing when absent.
    std::optional<std::string> find(const std::string& description);
    void store(const std::string& description, std::string wav_base64);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    using Entry = std::pair<std::string, std::string>;
    std::size_t capacity_;
    std::list<Entry> entries_;  // most recently used first
    std::map<std::string, std::list<Entry>::iterator> index_;
};

class OpenMossServer : public WrappedServer, public ITextToSpeechServer, public IAudioGenerationServer {
public:
    // Designed voices kept per load.
    static constexpr std::size_t kDesignedVoiceCapacity = 16;

    OpenMossServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    ~OpenMossServer() override;

    // True while a voice is designed (the speech child is stopped meanwhile).
    bool is_alive() const override;
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
    // Waits for every forward and design under way, then stops the child.
    void unload() override;

    // Throws the design's error, "This model has no voice-design component;
    // attach reference audio instead." for a description on a model without
    // one, and the JSON library's type error for a request that is no object.
    void audio_speech(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;
    void audio_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;
    // "wav", "pcm" for speech and sound alike.
    std::vector<std::string> supported_response_formats() const override;
    std::vector<std::string> supported_stream_formats() const override;
    // "audio/pcm" with X-MOSS-Sample-Rate and X-MOSS-Channels from the
    // model's pcm_sample_rate and pcm_channels (each when above 0) for "pcm";
    // the empty record for any other format.
    PcmStreamInfo pcm_stream_info(const std::string& format) const override;

    // The launch of a child on a model file and port: the same executable and
    // environment for the speech and the design child.
    BackendLaunchSpec make_launch_spec(const std::string& model_file, int port) const;

private:
    // Guarded by voice_lock_ (written only under it exclusively).
    std::string executable_path_;
    std::string model_path_;
    std::string voicegen_path_;  // empty: the model has no voice-design component
    DesignedVoiceCache designed_voices_{kDesignedVoiceCapacity};
    utils::EnvironmentOverrides child_env_;
    mutable std::shared_mutex voice_lock_;
    std::atomic<bool> designing_{false};

    void start_speech_child(int timeout_seconds);
    nlohmann::json build_speech_request(const nlohmann::json& request, const std::string& description,
                                        httplib::DataSink& sink, const utils::HttpRequestCancel& cancel);
    // The base64 WAV of the described voice, from the cache or designed now;
    // voice_lock_ is held exclusively. A design stops once the sink's client
    // or `cancel` asks to.
    std::string design_reference_sample(const std::string& description, httplib::DataSink& sink,
                                        const utils::HttpRequestCancel& cancel);
    std::string render_reference_sample(const std::string& description, httplib::DataSink& sink,
                                        std::chrono::steady_clock::time_point deadline,
                                        const utils::HttpRequestCancel& cancel);
};

// Whole seconds left until `deadline`, rounded up and at least 1; 0 once it passed.
int64_t seconds_until(std::chrono::steady_clock::time_point deadline);

// The forwarded "/sfx" body: "prompt" ("" without one), "seconds", "steps",
// "cfg_scale", "sigma_shift", "negative_prompt", "seed",
// "append_duration_suffix" and "response_format" as given, "duration" for a
// missing "seconds" and "cfg" for a missing "cfg_scale".
nlohmann::json openmoss_sound_body(const nlohmann::json& request);

const BackendInstallParams& openmoss_install_params();
// "moss-tts-" + backend + "-linux-x64.zip" of the maker's "openmoss" repository.
ReleaseAsset openmoss_release_asset(const std::string& backend, const std::string& version,
                                    const std::string& gpu_family = "");

}  // namespace nimbo::backends
