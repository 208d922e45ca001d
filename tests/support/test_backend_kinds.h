/*
 * Calls that reach a mixin or a chat method come back mostly through echo(), which wraps the
 * request with the name of the operation. TestKindServer inherits the mixins given as template
 * arguments, so a cast to a capability interface succeeds only for those listed. Load and unload
 * counts, stream chunks and telemetry live in a BackendScript that the test can share, while the
 * details of the last stream and the cancel flags stay on the server object itself.
 */
#pragma once
// Backend kinds of the test suite with the capabilities the router finds by
// dynamic type: a server class made of TestKindServer and capability mixins
// that answer with what they were asked, so a test sees which operation of
// which server a router call reached. No child process; BackendScript drives
// loads and streamed replies.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "tests/support/test_backend_server.h"

namespace nimbo::testing {

// {"op": operation, "request": request, "server": instance}.
inline nlohmann::json echo(const char* operation, const nlohmann::json& request, const WrappedServer* server) {
    // The capability mixins pass null because they are not WrappedServers and have no instance to
    // name, so their answers carry server 0; TestKindServer passes itself.
    return {{"op", operation}, {"request", request}, {"server", server ? server->instance_id() : 0}};
}

// TestKindServer<AnswersImages> answers chat and images but is no IEmbeddingsServer;
// TestKindServer<> has just the operations of WrappedServer.
template <typename... Capabilities>
class TestKindServer : public WrappedServer, public Capabilities... {
public:
    // Shared ownership keeps the script's counters readable after the server is destroyed, and
    // servers given the same script add to the same counts.
    explicit TestKindServer(std::shared_ptr<BackendScript> script)
        : WrappedServer("test-kind", "info", nullptr, nullptr), script_(std::move(script)) {}

    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {
        ++script_->loads;
        alive_ = true;
    }
    void unload() override {
        alive_ = false;
        ++script_->unloads;
    }
    // False before the first load, after unload() or kill(), and once the watchdog has reset the
    // server, even though alive_ may still be true then.
    bool is_alive() const override { return alive_ && !is_watchdog_reset(); }
    std::string backend_health() const override { return is_alive() ? "ready" : "exited"; }
    // With a usage block, as a backend's answer carries one.
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord&) override {
        nlohmann::json answer = echo("chat_completion", request, this);
        answer["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 2}};
        return answer;
    }
    nlohmann::json completion(const nlohmann::json& request, const CallRecord&) override {
        return echo("completion", request, this);
    }
    nlohmann::json responses(const nlohmann::json& request, const CallRecord&) override {
        return echo("responses", request, this);
    }

    // Relays the script's chunks, then hands over its telemetry and ends the stream.
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink, bool, int,
                                   const CallRecord& call, const TelemetryCallback& on_telemetry) override {
        streamed_path = path;
        streamed_body = body;
        // The tee is kept only if it is the very sink this stream writes to; otherwise the field
        // becomes null, which also clears what an earlier stream left.
        streamed_tee = call.tee && call.tee->is(sink) ? call.tee : nullptr;
        set_streaming_active(true);
        for (const std::string& chunk : script_->stream_chunks) {
            sink.write(chunk.data(), chunk.size());
            // Runs after each write while the server still counts as streaming, so a test can act
            // in mid-stream: with the chunks "a" and "b" it is called twice, the first time before
            // "b" is written.
            if (script_->after_chunk) script_->after_chunk();
        }
        set_streaming_active(false);
        // Telemetry is handed over before done(), so it has been delivered by the time the sink
        // learns that the stream is over.
        if (on_telemetry) on_telemetry(script_->stream_telemetry);
        sink.done();
    }

    // Ends the server without unload(): health turns to "exited" while the script's unload count
    // stays as it was.
    void kill() { alive_ = false; }

    // Each stream overwrites these fields, and no lock guards them, so read them once the stream
    // has ended.
    std::string streamed_path;
    std::string streamed_body;
    const SinkTee* streamed_tee = nullptr;  // the record's tee of the last stream, when it was the sink

protected:
    std::shared_ptr<BackendScript> script_;

private:
    std::atomic<bool> alive_{false};
};

// The request-cancel flag a backend call was handed in its record.
struct CancelSeen {
    // The outer atomic lets one thread wait for the pointer while the call runs on another; the
    // flag it points to belongs to the caller and is not kept alive here.
    std::atomic<std::atomic<bool>*> flag{nullptr};
    void note(const CallRecord& call) { flag = call.cancel.cancelled; }
};

// Only image_generations notes the cancel flag; edits and variations leave cancel_seen untouched.
class AnswersImages : public IImageServer {
public:
    nlohmann::json image_generations(const nlohmann::json& request, const CallRecord& call) override {
        cancel_seen.note(call);
        return echo("image_generations", request, nullptr);
    }
    nlohmann::json image_edits(const nlohmann::json& request, const CallRecord&) override {
        return echo("image_edits", request, nullptr);
    }
    nlohmann::json image_variations(const nlohmann::json& request, const CallRecord&) override {
        return echo("image_variations", request, nullptr);
    }
    CancelSeen cancel_seen;
};

class AnswersVideos : public IVideoServer {
public:
    nlohmann::json video_generations(const nlohmann::json& request, const CallRecord& call) override {
        given_cancel = call.cancel.cancelled;
        return echo("video_generations", request, nullptr);
    }
    // Null until a generation is called; pointing to const, it lets a test read the caller's flag
    // or compare its address, but not set it.
    std::atomic<const std::atomic<bool>*> given_cancel{nullptr};
};

class AnswersEmbeddings : public IEmbeddingsServer {
public:
    nlohmann::json embeddings(const nlohmann::json& request, const CallRecord&) override {
        return echo("embeddings", request, nullptr);
    }
};

class AnswersReranking : public IRerankingServer {
public:
    nlohmann::json reranking(const nlohmann::json& request, const CallRecord&) override {
        return echo("reranking", request, nullptr);
    }
};

class AnswersClassification : public IClassificationServer {
public:
    nlohmann::json classify(const nlohmann::json& request, const CallRecord&) override {
        return echo("classify", request, nullptr);
    }
};

class AnswersSystemOne : public ISystemOneServer {
public:
    nlohmann::ordered_json systemone(const nlohmann::ordered_json& request, const CallRecord&) override {
        // Converting to plain json sorts the keys, so the echoed request does not show the order
        // it arrived in: {"b":1,"a":2} comes back with "a" first.
        return echo("systemone", nlohmann::json(request), nullptr);
    }
};

class AnswersTranscription : public ITranscriptionServer, public IStreamingTranscriptionServer {
public:
    nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord&) override {
        return echo("audio_transcriptions", request, nullptr);
    }
    // A fixed address to compare with; nothing in this class listens on it.
    std::string streaming_transcription_address() const override { return "tcp://127.0.0.1:9"; }
};

class AnswersSlotsAndTokens : public ISlotsServer, public ITokenizerServer {
public:
    nlohmann::json get_slots() override { return {{"op", "get_slots"}}; }
    nlohmann::json slots_action(int32_t slot, const std::string& action, const nlohmann::json& body,
                                const CallRecord&) override {
        // The arguments are returned under separate keys, so a test can check that slot, action
        // and body each arrived unchanged.
        return {{"op", "slots_action"}, {"slot", slot}, {"action", action}, {"body", body}};
    }
    nlohmann::json tokenize(const nlohmann::json& request, const CallRecord&) override {
        return echo("tokenize", request, nullptr);
    }
};

// Writes "speech:" and the request's "input"; lists two formats and PCM for "pcm".
class AnswersSpeech : public ITextToSpeechServer {
public:
    void audio_speech(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord&) override {
        // An input of "hi" gives the bytes "speech:hi"; a request without "input" gives just
        // "speech:".
        const std::string bytes = "speech:" + request.value("input", std::string());
        sink.write(bytes.data(), bytes.size());
        sink.done();
    }
    std::vector<std::string> supported_response_formats() const override { return {"mp3", "pcm"}; }
    std::vector<std::string> supported_stream_formats() const override { return {"pcm"}; }
    PcmStreamInfo pcm_stream_info(const std::string& format) const override {
        // Any other format, "mp3" included, gets a default-constructed PcmStreamInfo.
        if (format != "pcm") return {};
        return {"audio/pcm", {{"X-Sample-Rate", "24000"}}};
    }
};

// Keeps the interface's default format list.
class AnswersAudioGeneration : public IAudioGenerationServer {
public:
    void audio_generations(const nlohmann::json&, httplib::DataSink& sink, const CallRecord&) override {
        // The request is ignored: the stream is the three bytes "wav", without a terminating null.
        sink.write("wav", 3);
        sink.done();
    }
};

}  // namespace nimbo::testing
