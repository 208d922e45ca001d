#pragma once
// Realtime transcription sessions, one per "/realtime" connection. A session
// works in one of two modes, decided at creation and at every update:
// - batch: it keeps the client's audio, detects speech by its energy (turn
//   detection), and sends WAV snapshots of the utterance to the model's
//   transcription through the router (interim transcripts while the speaker
//   talks, the final one when they stop or commit);
// - streaming: when its model is loaded on a backend with a streaming socket,
//   it forwards the client's audio, clears and commits to that socket as
//   newline-delimited JSON and relays the backend's events back.
//
// Threads: the WebSocket service thread calls every operation; a session's
// transcriptions run one after another on a few workers all sessions share,
// the sessions taking turns, and reconnections likewise on workers of their
// own; a streaming backend's events arrive on its client's receive thread.
// `send` is safe from all of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/front/websocket/realtime_sessions.h"
#include "server/services/realtime/streaming_audio_buffer.h"
#include "server/services/realtime/turn_pool.h"
#include "server/utils/http/http_client.h"
#include "server/utils/net/tcp_json_client.h"

namespace nimbo {
class Router;
}  // namespace nimbo

namespace nimbo::realtime {

// What the sessions ask of the models: a transcription (the router's request
// and answer, the call given up once `cancel` asks) and the streaming address
// of a model's backend ("" for none).
struct SpeechModels {
    std::function<nlohmann::json(const nlohmann::json& request, const utils::HttpRequestCancel& cancel)> transcribe;
    std::function<std::string(const std::string& model)> streaming_address;
};

SpeechModels router_speech_models(Router* router);

// The detector's settings as the client sets and reads them.
struct TurnDetection {
    float threshold = 0.01f;
    int32_t silence_duration_ms = 800;
    int32_t prefix_padding_ms = 250;
};

// What a streaming backend's receive thread may reach of its session: the
// client's callback and whether the session is still open. The thread never
// holds the session itself, so the session is never destroyed on it (its
// destructor joins that thread).
struct RelayTarget {
    SendCallback send{};
    std::atomic<bool> active{true};
};

// One transcription's audio and what it is for.
struct Transcription {
    std::string wav;
    AudioShare share{};  // the WAV's samples, counted with the sessions' audio until it goes
    std::string model;
    bool interim = false;     // a delta of the utterance under way; else its final transcript
    uint64_t generation = 0;  // an interim's utterance: a later one makes it stale
};

struct RealtimeSession {
    RealtimeSession(std::string id, uint64_t max_samples, std::shared_ptr<AudioBudget> budget)
        : id(std::move(id)), audio(max_samples, std::move(budget)) {}
    // Closes the streaming client first, which ends its receive thread.
    ~RealtimeSession();
    RealtimeSession(const RealtimeSession&) = delete;
    RealtimeSession& operator=(const RealtimeSession&) = delete;

    void emit(const nlohmann::json& event) const;

    std::string id;  // written only before the session is registered
    // Service thread only (tasks get copies).
    std::string model{};
    StreamingAudioBuffer audio;
    VoiceActivityDetector vad{};
    uint64_t vad_samples = 0;                                       // samples the detector has stepped over
    std::optional<TurnDetection> turn_detection = TurnDetection{};  // none while the detector is off
    int64_t audio_start_ms = 0;
    int32_t last_interim_ms = 0;

    std::atomic<bool> vad_enabled{true};
    std::atomic<bool> active{true};
    std::atomic<bool> in_speech{false};
    std::atomic<bool> interim_in_flight{false};
    std::atomic<bool> streaming{false};
    std::atomic<bool> reconnecting{false};
    std::atomic<uint64_t> generation{0};
    SendCallback send{};

    std::mutex backend_mutex;  // guards backend and backend_address
    std::unique_ptr<utils::TcpJsonClient> backend{};
    std::string backend_address{};
    const std::shared_ptr<RelayTarget> relay = std::make_shared<RelayTarget>();
};

// The turn-detection document: prefix_padding_ms, silence_duration_ms and
// threshold (the 32-bit float widened); null when there are no settings.
nlohmann::json turn_detection_json(const std::optional<TurnDetection>& settings);
// The settings after a "turn_detection" value that is not null: an object's
// members replace the current values (the defaults when there are none).
// Throws before anything changes: std::invalid_argument for another value (a
// boolean too) or a "type" other than "server_vad", std::out_of_range
// for a threshold outside 0 .. 1 or a duration outside 0 .. 2^31 - 1 ms;
// each names the member, std::invalid_argument too for a member that is
// neither a number nor a boolean.
TurnDetection merged_turn_detection(const std::optional<TurnDetection>& current, const nlohmann::json& value);

class RealtimeSessionManager final : public RealtimeSessions {
public:
    // max_buffered_audio_bytes bounds the audio of each session (0: no
    // bound), and max_total_audio_bytes, asked at each append, that of all
    // of them together (empty or 0: none).
    RealtimeSessionManager(SpeechModels models, size_t max_buffered_audio_bytes,
                           std::function<size_t()> max_total_audio_bytes = {});
    // Waits for every transcription and reconnection task, then drops the sessions.
    ~RealtimeSessionManager() override;

    std::string create_session(const nlohmann::json& configuration, SendCallback send) override;
    void update_session(const std::string& id, const nlohmann::json& update) override;
    void append_audio(const std::string& id, const std::string& audio) override;
    void commit_audio(const std::string& id) override;
    void clear_audio(const std::string& id) override;
    void close_session(const std::string& id) override;
    std::shared_ptr<RealtimeSession> get_session(const std::string& id) const;

    // --- Turn detection ---
    // Null switches the detector off; an object merges its three members into
    // the current values; a boolean switches it on as it was. Throws, before
    // anything changes, what merged_turn_detection throws.
    void apply_turn_detection(RealtimeSession& session, const nlohmann::json& value);
    // Steps the detector over every whole 100 ms of audio it has not seen.
    void process_vad(const std::shared_ptr<RealtimeSession>& session);

    // --- Transcription ---
    // Each session's transcriptions run one at a time, in order, the
    // sessions taking turns on the shared workers; their audio counts with
    // the sessions' audio until each ends, and a closed session's waiting
    // ones are dropped at once.

    // Fires nothing while an interim runs, or when its snapshot would pass the budget.
    void transcribe_interim(const std::shared_ptr<RealtimeSession>& session);
    // The utterance's audio for its final transcription, the utterance then
    // forgotten; none, with the client told and the audio kept, when its WAV
    // would pass the sessions' budget.
    std::optional<CountedWav> take_utterance(RealtimeSession& session);
    void transcribe_final(const std::shared_ptr<RealtimeSession>& session, CountedWav audio);
    // The body of a task, one of the session's at a time. A final transcription that fails is
    // tried once more with the same audio, and then reported with its reason.
    void transcribe_wav(const std::shared_ptr<RealtimeSession>& session, const Transcription& task);

    // --- Streaming backend ---
    // Enters streaming mode when the session's model has a streaming backend
    // (moving to it when it is another than the one connected), else batch
    // mode. Up to 10 attempts 100 ms apart, each given up after 100 ms.
    void connect_streaming_backend(const std::shared_ptr<RealtimeSession>& session);
    void disconnect_streaming_backend(RealtimeSession& session);

private:
    // The client the address connects, or null after 10 failed attempts.
    std::unique_ptr<utils::TcpJsonClient> connect_client(const std::shared_ptr<RealtimeSession>& session,
                                                         const std::string& address);
    void install_backend(RealtimeSession& session, std::unique_ptr<utils::TcpJsonClient> client,
                         const std::string& address);
    // Sends one message to the backend; a lost connection answers the client
    // with an error event and starts one reconnection task.
    void forward(const std::shared_ptr<RealtimeSession>& session, const nlohmann::json& message);
    // The session when it transcribes in batches; a streaming one is handed
    // `message` instead and, as for an unknown id, nothing is answered.
    std::shared_ptr<RealtimeSession> batch_session(const std::string& id, const nlohmann::json& message);
    // `model` is the session's when the task began (the field is the service thread's).
    void reconnect(const std::shared_ptr<RealtimeSession>& session, const std::string& model);
    void queue_transcription(const std::shared_ptr<RealtimeSession>& session, Transcription task);
    // The error event for audio refused by a bound.
    nlohmann::json audio_full_event(AudioAppend refusal) const;
    std::string new_session_id() const;

    const SpeechModels models_;
    const uint64_t max_samples_;
    const std::shared_ptr<AudioBudget> audio_budget_;  // every session's audio together
    mutable std::mutex sessions_mutex_;
    std::unordered_map<std::string, std::shared_ptr<RealtimeSession>> sessions_;
    // Last, so their jobs end before what they use goes. A reconnection
    // waits up to seconds: it has workers of its own, holding up no transcription.
    TurnPool transcriptions_;
    TurnPool reconnections_;
};

// The factory the WebSocket server's options take; `max_total_audio_bytes`
// as the manager's.
std::shared_ptr<RealtimeSessions> make_realtime_sessions(Router* router, const WsLimits& limits,
                                                         std::function<size_t()> max_total_audio_bytes);

}  // namespace nimbo::realtime
