#pragma once
// A backend kind of the test suite for the speech, transcription, image,
// audio, 3D, video and classification routes and job operations: a WrappedServer without a
// child that records the last request it was given and answers as its script
// says. One script per model name is shared by every server object made for
// that model.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo::testing {

struct MediaScript {
    // Speech: the formats the backend lists, and the audio it writes, chunk by chunk.
    std::vector<std::string> speech_formats{};
    std::vector<std::string> stream_formats{};
    PcmStreamInfo pcm_info{};
    std::vector<std::string> audio_chunks{"RIFF", "-audio-", "bytes"};
    std::chrono::milliseconds chunk_pause{0};
    // Set: speech fails with this message before any audio.
    std::string speech_failure{};
    // Transcription and image answers.
    nlohmann::json transcription_reply = {{"text", "hello world"}};
    nlohmann::json image_reply = {{"created", 1700000000}, {"data", {{{"b64_json", "aW1hZ2U="}}}}};
    std::string upscaled = "dXBzY2FsZWQ=";
    // Audio generation and 3D write audio_chunks too; audio generation lists
    // speech_formats and pcm_info as well (the two interfaces share the names).
    // The video answer, or what `video` makes of the request and the cancel flag.
    nlohmann::json video_reply = {{"b64_json", "dmlkZW8="}};
    // The classification answer.
    nlohmann::json classify_reply = {{"labels", {{"a", 0.75}, {"b", 0.25}}}};
    std::function<nlohmann::json(const nlohmann::json&, const std::atomic<bool>*)> video{};

    std::atomic<int> loads{0};
    std::atomic<int> calls{0};

    nlohmann::json last_request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    std::string last_operation() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return operation_;
    }
    void record(const std::string& operation, const nlohmann::json& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        operation_ = operation;
        last_ = request;
        ++calls;
    }

private:
    mutable std::mutex mutex_;
    nlohmann::json last_;    // guarded by mutex_
    std::string operation_;  // guarded by mutex_
};

class MediaTestServer final : public WrappedServer,
                              public ITextToSpeechServer,
                              public ITranscriptionServer,
                              public IImageServer,
                              public IUpscaleServer,
                              public IAudioGenerationServer,
                              public IModel3DServer,
                              public IVideoServer,
                              public IClassificationServer {
public:
    explicit MediaTestServer(std::shared_ptr<MediaScript> script)
        : WrappedServer("media-test-backend", "info", nullptr, nullptr), script_(std::move(script)) {}

    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {
        ++script_->loads;
        alive_ = true;
    }
    void unload() override { alive_ = false; }
    bool is_alive() const override { return alive_; }
    std::string backend_health() const override { return alive_ ? "ready" : "exited"; }
    nlohmann::json chat_completion(const nlohmann::json&, const CallRecord&) override { return {}; }
    nlohmann::json completion(const nlohmann::json&, const CallRecord&) override { return {}; }

    void audio_speech(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord&) override {
        script_->record("audio_speech", request);
        if (!script_->speech_failure.empty()) throw std::runtime_error(script_->speech_failure);
        write_chunks(sink);
    }
    std::vector<std::string> supported_response_formats() const override { return script_->speech_formats; }
    std::vector<std::string> supported_stream_formats() const override { return script_->stream_formats; }
    PcmStreamInfo pcm_stream_info(const std::string& format) const override {
        return format == "pcm" ? script_->pcm_info : PcmStreamInfo{};
    }

    void audio_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord&) override {
        script_->record("audio_generations", request);
        write_chunks(sink);
    }
    void model_3d_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord&) override {
        script_->record("model_3d_generations", request);
        write_chunks(sink);
    }
    nlohmann::json video_generations(const nlohmann::json& request, const CallRecord& call) override {
        script_->record("video_generations", request);
        return script_->video ? script_->video(request, call.cancel.cancelled) : script_->video_reply;
    }

    nlohmann::json classify(const nlohmann::json& request, const CallRecord&) override {
        script_->record("classify", request);
        return script_->classify_reply;
    }

    nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord&) override {
        script_->record("audio_transcriptions", request);
        return script_->transcription_reply;
    }

    nlohmann::json image_generations(const nlohmann::json& request, const CallRecord&) override {
        return image("image_generations", request);
    }
    nlohmann::json image_edits(const nlohmann::json& request, const CallRecord&) override {
        return image("image_edits", request);
    }
    nlohmann::json image_variations(const nlohmann::json& request, const CallRecord&) override {
        return image("image_variations", request);
    }

    std::string upscale(const std::string& image_base64, const std::string& model_path, double factor,
                        const CallRecord&) override {
        script_->record(
            "upscale",
            {{"image", image_base64}, {"model", loaded_model_name()}, {"model_path", model_path}, {"factor", factor}});
        return script_->upscaled;
    }

private:
    void write_chunks(httplib::DataSink& sink) {
        for (const auto& chunk : script_->audio_chunks) {
            if (script_->chunk_pause.count() > 0) std::this_thread::sleep_for(script_->chunk_pause);
            if (!sink.write(chunk.data(), chunk.size())) return;
        }
        sink.done();
    }
    nlohmann::json image(const std::string& operation, const nlohmann::json& request) {
        script_->record(operation, request);
        return script_->image_reply;
    }

    std::shared_ptr<MediaScript> script_;
    std::atomic<bool> alive_{false};
};

}  // namespace nimbo::testing
