/*
 * Runs realtime speech sessions that either buffer audio and transcribe it in batches or hand it
 * to a streaming backend. In batch mode an append fills the session's buffer and steps the
 * detector over it; a speech start, a speech end or a commit then leads to WAV tasks, which pool
 * workers take to the model and answer through the session's callback. In streaming mode the same
 * calls become messages on a backend socket, whose events come back through a relay that does not
 * hold the session. Workers learn from `active` that a session closed and from `generation` that
 * an interim's utterance is gone.
 */
#include "server/services/realtime/realtime_session.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"

namespace nimbo::realtime {

namespace {

using nlohmann::json;

constexpr const char* kTag = "RealtimeSession";
// The detector's step. It is fixed in audio time, so the millisecond settings mean the same
// whether a client sends small or large chunks.
constexpr int32_t kWindowMs = 100;
constexpr uint64_t kWindowSamples = kWindowMs * kSamplesPerMs;
// Measured in buffered audio, not on a clock: a client that sends faster than real time gets its
// interims correspondingly faster.
constexpr int32_t kInterimEveryMs = 1000;
// Passed to the buffer for interim snapshots and final takes alike, so both kinds of WAV follow
// the same minimum.
constexpr int32_t kMinWavMs = 500;
// Ten attempts have nine pauses between them: about 0.9 s when connections are refused at once,
// and about 1.9 s when each attempt uses its full 100 ms wait.
constexpr int kConnectAttempts = 10;
constexpr auto kConnectPause = std::chrono::milliseconds(100);
// How long one attempt waits for a backend that takes no connection (stopped,
// its listen queue full): as long as a pause, so that the attempts hold the
// service thread about as long as refusals do, not the kernel's minutes each.
constexpr auto kConnectWait = kConnectPause;
// Session ids carry 128 bits of the kernel's randomness.
constexpr size_t kSessionIdBytes = 16;
// Workers all sessions' transcriptions share: a backend runs a few at once
// at most, and more threads would only wait there, one per session.
constexpr size_t kTranscriptionWorkers = 4;
// One unreachable backend can hold a worker for nearly two seconds, so four sessions can be
// reconnecting before a fifth has to wait.
constexpr size_t kReconnectionWorkers = 4;

// Both counters run across all sessions and serve only to thin the debug log: the 1st, 21st, 41st
// call and so on writes a line.
std::atomic<uint64_t> g_append_calls{0};
std::atomic<uint64_t> g_vad_steps{0};

const char* kind_word(bool interim) { return interim ? "interim" : "final"; }

json error_event(const std::string& message, const std::string& type) {
    return {{"error", {{"message", message}, {"type", type}}}, {"type", "error"}};
}

// A member that is present but null counts as held. This matters for "turn_detection", where null
// is a command to switch the detector off and absence means no change.
bool holds(const json& value, const char* key) { return value.is_object() && value.contains(key); }

// The backend events a streaming session passes to its client unchanged.
bool relayed_event(const std::string& type) {
    // An event type missing from this list is not passed on, apart from "error", which the relay
    // rewords. A new backend event therefore needs an entry here before clients see it.
    static const char* const kRelayed[] = {"conversation.item.input_audio_transcription.delta",
                                           "conversation.item.input_audio_transcription.completed",
                                           "input_audio_buffer.speech_started",
                                           "input_audio_buffer.speech_stopped",
                                           "input_audio_buffer.committed",
                                           "input_audio_buffer.cleared",
                                           "session.updated"};
    for (const char* relayed : kRelayed)
        if (type == relayed) return true;
    return false;
}

// The text of an answer's error: its "message", the member itself when it is
// a text, else a fixed sentence.
std::string answer_error_message(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string()) return message->get<std::string>();
    }
    return "Whisper backend returned an error";
}

// Forgets the utterance under way: its audio, the detector's state and its
// interims (the next generation makes those still running stale).
void forget_utterance(RealtimeSession& session) {
    // The buffer and vad_samples must go back to zero together, as the count is a position in the
    // buffer. Were it left at 8000 after the audio was cleared, the detector would skip the next
    // 8000 samples.
    session.audio.clear();
    session.vad.reset();
    session.vad_samples = 0;
    session.in_speech = false;
    session.last_interim_ms = 0;
    // Workers compare this number with the one their interim was queued under, so raising it
    // discards results still on their way. Final transcriptions do not check it and survive.
    ++session.generation;
}

[[noreturn]] void out_of_range(const std::string& member) {
    throw std::out_of_range("'turn_detection." + member + "' is out of range");
}

// A turn-detection setting: a number, or a boolean as 1 or 0.
const json& setting_number(const json& value, const std::string& member) {
    // Booleans pass because the JSON library converts them to numbers. The returned reference is
    // the argument itself, so it must not outlive the caller's document.
    if (!value.is_number() && !value.is_boolean())
        throw std::invalid_argument("'turn_detection." + member + "' must be a number");
    return value;
}

// The session's "model" member; none when absent.
std::optional<std::string> model_member(const json& settings) {
    // Settings that are not an object count as having no model, while a model that is present but
    // not a string, null included, is refused.
    if (!holds(settings, "model")) return std::nullopt;
    const json& model = settings.at("model");
    if (!model.is_string()) throw std::invalid_argument("'model' must be a string");
    return model.get<std::string>();
}

// Only the energy detector runs here; a client asking for another gets told.
void check_detector_type(const json& value) {
    const auto type = value.find("type");
    // An absent type is accepted; a present one must equal the string, so null or a number is
    // refused as well.
    if (type != value.end() && *type != "server_vad")
        throw std::invalid_argument("'turn_detection.type' must be 'server_vad'");
}

}  // namespace

// --- Session ---------------------------------------------------------------------

RealtimeSession::~RealtimeSession() {
    // The client is moved out under the lock and closed after its release, so that waiting for its
    // receive thread to end does not also hold up a thread that wants backend_mutex.
    std::unique_ptr<utils::TcpJsonClient> client;
    {
        const std::lock_guard<std::mutex> lock(backend_mutex);
        client = std::move(backend);
    }
    if (client) client->close();
}

void RealtimeSession::emit(const json& event) const {
    if (send) send(event);
}

json turn_detection_json(const std::optional<TurnDetection>& settings) {
    if (!settings) return nullptr;
    // The threshold is stored as a 32-bit float, so a client reads back its widened value: the
    // default 0.01 is reported as about 0.00999999978.
    return {{"prefix_padding_ms", settings->prefix_padding_ms},
            {"silence_duration_ms", settings->silence_duration_ms},
            {"threshold", static_cast<double>(settings->threshold)}};
}

SpeechModels router_speech_models(Router* router) {
    // A session's transcriptions serve no HTTP request: their record carries only the session's cancellation.
    return {.transcribe =
                [router](const json& request, const utils::HttpRequestCancel& cancel) {
                    // Both callbacks capture the bare router pointer, so the Router must outlive
                    // every holder of these functions, pool jobs included.
                    return router->audio_transcription(request, CallRecord{.cancel = cancel});
                },
            .streaming_address =
                [router](const std::string& model) { return router->streaming_transcription_query(model); }};
}

// --- Manager ---------------------------------------------------------------------

RealtimeSessionManager::RealtimeSessionManager(SpeechModels models, size_t max_buffered_audio_bytes,
                                               std::function<size_t()> max_total_audio_bytes)
    : models_(std::move(models)),
      max_samples_(max_buffered_audio_bytes / 2),
      audio_budget_(std::make_shared<AudioBudget>(
          [bytes = std::move(max_total_audio_bytes)]() -> uint64_t { return bytes ? bytes() / 2 : 0; })),
      transcriptions_(kTranscriptionWorkers),
      reconnections_(kReconnectionWorkers) {}

RealtimeSessionManager::~RealtimeSessionManager() {
    // The pools stop before anything else goes, as their jobs use this manager and its models. The
    // map is then emptied under the lock, but the sessions themselves are released when the local
    // map goes out of scope, after the lock is free; their destructors may have a client to close.
    transcriptions_.stop();
    reconnections_.stop();
    std::unordered_map<std::string, std::shared_ptr<RealtimeSession>> sessions;
    {
        const std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions.swap(sessions_);
    }
}

std::string RealtimeSessionManager::new_session_id() const { return "sess_" + utils::random_hex(kSessionIdBytes); }

std::string RealtimeSessionManager::create_session(const json& configuration, SendCallback send) {
    auto session = std::make_shared<RealtimeSession>(new_session_id(), max_samples_, audio_budget_);
    // The callback is stored twice: the session's own copy serves the service thread and the
    // workers, the relay's copy serves the backend's receive thread, which has no access to the
    // session.
    session->relay->send = send;
    session->send = std::move(send);
    // Bad settings throw here, before the session is registered, so a refused configuration leaves
    // nothing behind to close.
    if (std::optional<std::string> model = model_member(configuration)) session->model = std::move(*model);
    if (holds(configuration, "turn_detection")) apply_turn_detection(*session, configuration.at("turn_detection"));
    {
        // A new session never replaces a live one, however unlikely the clash.
        const std::lock_guard<std::mutex> lock(sessions_mutex_);
        while (!sessions_.emplace(session->id, session).second) session->id = new_session_id();
    }
    // No other operation runs before this one returns: all of them come from this thread.
    connect_streaming_backend(session);
    // Sent after the connection attempt, so with an unreachable backend the client may wait about
    // two seconds for its id. The session then starts in batch mode.
    session->emit({{"session", {{"id", session->id}}}, {"type", "session.created"}});
    return session->id;
}

void RealtimeSessionManager::update_session(const std::string& id, const json& update) {
    const std::shared_ptr<RealtimeSession> session = get_session(id);
    if (!session) return;
    // Every member is read before anything changes: a refused update changes nothing.
    const std::optional<std::string> model = model_member(update);
    // A trial merge whose result is thrown away: it exists to throw on bad settings before the
    // model is assigned below. Null has nothing to check, as it always switches the detector off.
    if (holds(update, "turn_detection") && !update.at("turn_detection").is_null())
        (void)merged_turn_detection(session->turn_detection, update.at("turn_detection"));
    if (model) session->model = *model;
    if (holds(update, "turn_detection")) apply_turn_detection(*session, update.at("turn_detection"));
    // Runs after the model is assigned, since the model decides the address. An update that leaves
    // the address unchanged keeps a live connection.
    connect_streaming_backend(session);
    session->emit({{"session",
                    {{"id", session->id},
                     {"model", session->model},
                     {"turn_detection", turn_detection_json(session->turn_detection)}}},
                   {"type", "session.updated"}});
}

void RealtimeSessionManager::append_audio(const std::string& id, const std::string& audio) {
    const std::shared_ptr<RealtimeSession> session = get_session(id);
    if (!session || !session->active) return;
    if (session->streaming) {
        forward(session, {{"audio", audio}, {"type", "input_audio_buffer.append"}});
        return;
    }
    // A refused chunk is not added, and the audio already buffered stays as it was, so the client
    // can commit or clear and then send the chunk again.
    if (const AudioAppend appended = session->audio.append(audio); appended != AudioAppend::Appended) {
        session->emit(audio_full_event(appended));
        return;
    }
    if (g_append_calls.fetch_add(1) % 20 == 0)
        LOG_DEBUG(kTag) << "Audio buffer: " << session->audio.duration_ms() << "ms (" << session->audio.sample_count()
                        << " samples)";
    if (session->vad_enabled) process_vad(session);
}

json RealtimeSessionManager::audio_full_event(AudioAppend refusal) const {
    // Bounds are told in whole seconds by integer division, so one of 90.5 seconds reads as 90.
    // The shared bound is asked for at this moment and may differ from one event to the next.
    const std::string bound =
        refusal == AudioAppend::BufferFull
            ? "at most " + std::to_string(max_samples_ / kSampleRate) + " seconds of audio are kept"
            : "the sessions together keep at most " + std::to_string(audio_budget_->max_samples() / kSampleRate) +
                  " seconds of audio";
    return error_event("Audio buffer is full: commit or clear it before appending more (" + bound + ")",
                       "invalid_request_error");
}

std::shared_ptr<RealtimeSession> RealtimeSessionManager::batch_session(const std::string& id, const json& message) {
    std::shared_ptr<RealtimeSession> session = get_session(id);
    // Null covers both an unknown id and a message already forwarded. Callers simply stop on it:
    // in the streaming case the backend's own event, relayed later, is the client's answer.
    if (!session || !session->streaming) return session;
    forward(session, message);
    return nullptr;
}

void RealtimeSessionManager::clear_audio(const std::string& id) {
    const std::shared_ptr<RealtimeSession> session = batch_session(id, {{"type", "input_audio_buffer.clear"}});
    if (!session) return;
    forget_utterance(*session);
    session->emit({{"type", "input_audio_buffer.cleared"}});
}

void RealtimeSessionManager::commit_audio(const std::string& id) {
    const std::shared_ptr<RealtimeSession> session = batch_session(id, {{"type", "input_audio_buffer.commit"}});
    if (!session) return;
    // With the detector on, a commit outside speech holds nothing worth transcribing: the buffer
    // is dropped and the client told "cleared" instead of "committed". With the detector off,
    // whatever is buffered is the utterance.
    if (session->vad_enabled && !session->in_speech) {
        if (!session->audio.empty())
            LOG_DEBUG(kTag) << "Ignoring commit with no active VAD speech window; clearing buffered audio";
        forget_utterance(*session);
        session->emit({{"type", "input_audio_buffer.cleared"}});
        return;
    }
    if (session->audio.empty()) return;
    // Taken before "committed" is announced, because the take can be refused by the shared budget.
    // In that case the client has received the error, the audio is still there, and a later commit
    // can succeed.
    std::optional<CountedWav> utterance = take_utterance(*session);
    if (!utterance) return;
    // Announced before the task is queued, so that this event reaches the client ahead of the
    // transcript.
    session->emit({{"type", "input_audio_buffer.committed"}});
    session->in_speech = false;
    transcribe_final(session, std::move(*utterance));
}

void RealtimeSessionManager::close_session(const std::string& id) {
    std::shared_ptr<RealtimeSession> session;
    {
        const std::lock_guard<std::mutex> lock(sessions_mutex_);
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        session = it->second;
        // Both flags fall before the connection is closed and the jobs are dropped: workers and
        // the receive thread stop sending to the client while the rest is still being taken down.
        // The local pointer keeps the session alive after it leaves the map.
        session->active = false;
        session->relay->active = false;
        ++session->generation;
        sessions_.erase(it);
    }
    disconnect_streaming_backend(*session);
    // A running transcription keeps the session until its call returns: what
    // the session holds besides goes now, its audio back to the budget.
    session->audio.clear();
    if (const size_t dropped = transcriptions_.drop(session.get()); dropped > 0)
        LOG_DEBUG(kTag) << "Skipping " << dropped << " waiting transcription(s) for closed session";
    // A reconnection not yet begun is of no use to it either.
    if (reconnections_.drop(session.get()) > 0) session->reconnecting = false;
}

std::shared_ptr<RealtimeSession> RealtimeSessionManager::get_session(const std::string& id) const {
    // The lock guards the map, not the session. The returned shared pointer keeps a session usable
    // even if it is closed right afterwards, which is why callers that may meet a closed one look
    // at `active`.
    const std::lock_guard<std::mutex> lock(sessions_mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

void RealtimeSessionManager::queue_transcription(const std::shared_ptr<RealtimeSession>& session, Transcription task) {
    // Shared, as a job is copyable; its audio is counted until the job goes, run or dropped.
    auto shared = std::make_shared<Transcription>(std::move(task));
    // The raw pointer is just the key under which the pool groups and drops jobs. The captured
    // shared pointer keeps the session, and with it the key, valid for as long as the job waits.
    transcriptions_.post(session.get(), [this, session, task = std::move(shared)] {
        // Lowers the flag however the body ends, by an early return or an exception too. Without
        // this, one skipped interim would block all later ones of the session.
        const utils::ScopeExit done([&] {
            if (task->interim) session->interim_in_flight = false;
        });
        transcribe_wav(session, *task);
    });
}

// --- Turn detection ----------------------------------------------------------------

TurnDetection merged_turn_detection(const std::optional<TurnDetection>& current, const json& value) {
    // Members the client leaves out keep their current value: {"threshold": 0.5} merged into the
    // defaults gives 0.5, 800 ms of silence and 250 ms of padding.
    TurnDetection settings = current.value_or(TurnDetection{});
    // A boolean is no setting either: false switching the detector on, as it did, reads as its opposite.
    if (!value.is_object())
        throw std::invalid_argument("'turn_detection' must be an object, or null to switch turn detection off");
    check_detector_type(value);
    // The library's conversions: a fraction cut toward zero, true 1, false 0;
    // anything else, and a number the detector cannot use, throws before a
    // setting changes. A frame's RMS lies in 0 .. 1, and so must the threshold.
    TurnDetection merged = settings;
    if (const auto it = value.find("threshold"); it != value.end()) {
        const double threshold = setting_number(*it, "threshold").get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(threshold >= 0.0 && threshold <= 1.0)) out_of_range("threshold");
        merged.threshold = static_cast<float>(threshold);
    }
    // Pairs each key with a pointer to the field it sets, so both durations go through the same
    // checks. A further 32-bit duration needs only another pair.
    for (const auto& [key, setting] : {std::pair{"silence_duration_ms", &TurnDetection::silence_duration_ms},
                                       std::pair{"prefix_padding_ms", &TurnDetection::prefix_padding_ms}}) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        const std::optional<int32_t> number = utils::to_int32_checked(setting_number(*it, key));
        if (!number || *number < 0) out_of_range(key);
        merged.*setting = *number;
    }
    return merged;
}

void RealtimeSessionManager::apply_turn_detection(RealtimeSession& session, const json& value) {
    if (value.is_null()) {
        // Switching off keeps the buffered audio for a manual commit, but moves the detector's
        // position to its end and makes interims under way stale.
        session.vad_enabled = false;
        session.turn_detection.reset();
        session.vad.reset();
        session.vad_samples = session.audio.sample_count();
        session.in_speech = false;
        session.last_interim_ms = 0;
        ++session.generation;
        return;
    }
    // Merging comes first because it may throw, and until then the session is untouched.
    const TurnDetection settings = merged_turn_detection(session.turn_detection, value);
    // The client's prefix_padding_ms becomes the detector's minimum speech length. Only the
    // configuration is replaced, so a change in mid-speech leaves the detector speaking.
    session.vad.config = {.threshold = settings.threshold,
                          .min_speech_ms = settings.prefix_padding_ms,
                          .min_silence_ms = settings.silence_duration_ms,
                          .min_speech_frames = 2,
                          .hangover_frames = 6};
    // Must precede setting vad_enabled, as it applies only when going from off to on. Audio
    // gathered while the detector was off, say 3000 ms, is not examined; detection begins with
    // what is appended next.
    if (!session.vad_enabled) session.vad_samples = session.audio.sample_count();
    session.turn_detection = settings;
    session.vad_enabled = true;
}

void RealtimeSessionManager::process_vad(const std::shared_ptr<RealtimeSession>& session) {
    RealtimeSession& s = *session;
    // One detector step per 100 ms of audio, whatever the chunks' length: the
    // settings' milliseconds are then the audio's own.
    while (s.audio.sample_count() >= s.vad_samples + kWindowSamples) {
        // A remainder shorter than a window waits for more audio. A first chunk of 250 ms gives
        // two steps and leaves 50 ms; a second one brings the total to 500 ms and gives three.
        const std::vector<float> frame = s.audio.samples_float(s.vad_samples, kWindowSamples);
        s.vad_samples += kWindowSamples;
        if (g_vad_steps.fetch_add(1) % 20 == 0) {
            float sum = 0.0f;
            for (const float value : frame) sum += value * value;
            LOG_DEBUG(kTag) << "VAD: RMS=" << std::sqrt(sum / static_cast<float>(frame.size()))
                            << " speech_active=" << (s.vad.speaking ? 1 : 0);
        }
        switch (s.vad.process(frame, kSampleRate)) {
        case VadEvent::SpeechStart:
            LOG_DEBUG(kTag) << "VAD: SpeechStart detected";
            s.audio_start_ms = s.vad.speech_start_ms;
            s.in_speech = true;
            // Zero makes the first interim depend on the whole buffer's length: if speech starts
            // 3000 ms in, it is already due at the next step that reports no event.
            s.last_interim_ms = 0;
            s.emit({{"audio_start_ms", s.audio_start_ms}, {"type", "input_audio_buffer.speech_started"}});
            break;
        case VadEvent::SpeechEnd:
            LOG_DEBUG(kTag) << "VAD: SpeechEnd detected, triggering transcription";
            s.emit({{"audio_end_ms", s.vad.speech_end_ms}, {"type", "input_audio_buffer.speech_stopped"}});
            s.in_speech = false;
            // Empties the buffer (nothing is left to step over), or keeps it, the client told, past the budget.
            if (std::optional<CountedWav> utterance = take_utterance(s))
                transcribe_final(session, std::move(*utterance));
            return;
        case VadEvent::None:
            // Compares the buffer's full length, not the detector's position. When 5000 ms arrive
            // in one chunk, the first interim records 5000 and the remaining steps of that chunk
            // fire no more.
            if (s.vad.speaking && s.audio.duration_ms() - s.last_interim_ms >= kInterimEveryMs)
                transcribe_interim(session);
            break;
        }
    }
}

// --- Transcription ---------------------------------------------------------------------

void RealtimeSessionManager::transcribe_interim(const std::shared_ptr<RealtimeSession>& session) {
    if (session->audio.empty()) return;
    bool idle = false;
    // Claims the one interim slot atomically, since a worker frees it. If the previous interim is
    // still waiting or running, this one is skipped, and a later step tries again because
    // last_interim_ms has not moved.
    if (!session->interim_in_flight.compare_exchange_strong(idle, true)) return;
    std::optional<CountedWav> snapshot = session->audio.snapshot_wav(kMinWavMs);
    if (!snapshot) {
        // Past the budget an interim waits: the final transcript carries the words.
        session->interim_in_flight = false;
        return;
    }
    session->last_interim_ms = session->audio.duration_ms();
    // Read on the service thread, where the generation also changes, so the number surely belongs
    // to the audio just captured.
    const uint64_t generation = session->generation.load();
    LOG_DEBUG(kTag) << "Firing interim transcription at " << session->last_interim_ms << "ms";
    queue_transcription(session, {.wav = std::move(snapshot->wav),
                                  .share = std::move(snapshot->share),
                                  .model = session->model,
                                  .interim = true,
                                  .generation = generation});
}

std::optional<CountedWav> RealtimeSessionManager::take_utterance(RealtimeSession& session) {
    // The task keeps the utterance's audio, still counted, until its
    // transcription ended; the buffer is free for the next one at once.
    std::optional<CountedWav> taken = session.audio.take_wav(kMinWavMs);
    if (!taken) {
        session.emit(audio_full_event(AudioAppend::BudgetFull));
        return std::nullopt;
    }
    // Raises the generation before the final task is queued, so an interim of the same utterance
    // that finishes from here on is discarded and cannot follow the final transcript.
    forget_utterance(session);
    return taken;
}

void RealtimeSessionManager::transcribe_final(const std::shared_ptr<RealtimeSession>& session, CountedWav audio) {
    // The generation stays at its default, as finals are not checked for staleness. The model is
    // copied now, so an update while the task waits does not affect this utterance.
    queue_transcription(session,
                        {.wav = std::move(audio.wav), .share = std::move(audio.share), .model = session->model});
}

void RealtimeSessionManager::transcribe_wav(const std::shared_ptr<RealtimeSession>& session,
                                            const Transcription& task) {
    const std::string& wav = task.wav;
    const bool interim = task.interim;
    const uint64_t generation = task.generation;
    const char* kind = kind_word(interim);
    // The session may have closed, or the utterance ended, while the task waited its turn. Both
    // are checked before the audio is encoded, to spare that work and the model call.
    if (!session->active) {
        LOG_DEBUG(kTag) << "Skipping " << kind << " transcription for closed session";
        return;
    }
    if (interim && generation != session->generation) {
        LOG_DEBUG(kTag) << "Skipping stale interim transcription";
        return;
    }
    // The route's convention: the upload's bytes in base64.
    const json request = {
        {"file_data", utils::base64_encode(wav)}, {"filename", "realtime_audio.wav"}, {"model", task.model}};
    // A lost interim is soon replaced by the next one or by the final, whereas nothing would
    // follow a lost final, so only the final gets a second attempt.
    const int attempts = interim ? 1 : 2;
    // A session that closes gives its running call up: nothing would reach its client.
    const utils::HttpRequestCancel cancel{.should_cancel = [&session] { return !session->active; }};
    std::string failure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!session->active) return;
        try {
            LOG_DEBUG(kTag) << "Calling Whisper " << kind << " transcription (" << wav.size() << " bytes)...";
            const json answer = models_.transcribe(request, cancel);
            // Checked again because the utterance may have ended during the call, and a late delta
            // would then be shown against the next one.
            if (interim && generation != session->generation) {
                LOG_DEBUG(kTag) << "Discarding stale interim transcription result";
                return;
            }
            // Invalid UTF-8 is replaced, as dump() would otherwise throw inside this try block and
            // turn a good answer into a failed attempt just for the log.
            LOG_DEBUG(kTag) << "Whisper " << kind
                            << " response: " << answer.dump(-1, ' ', false, json::error_handler_t::replace);
            if (holds(answer, "error")) {
                std::string message = answer_error_message(answer.at("error"));
                // The prefix is put back when the error is reported, so "Transcription failed: no
                // model" is cut to "no model" here and the client does not read it twice.
                const std::string prefix = "Transcription failed: ";
                if (message.starts_with(prefix)) message.erase(0, prefix.size());
                // Thrown so that an error the model answers with takes the same path as a failed
                // call: recorded, retried for a final, then reported.
                throw std::runtime_error(message);
            }
            const auto text = answer.is_object() ? answer.find("text") : answer.end();
            if (text == answer.end() || !text->is_string())
                throw std::runtime_error("Whisper backend response did not contain a string 'text' field");
            if (!session->active) return;
            LOG_DEBUG(kTag) << "Sending " << kind << " transcript to client: \"" << text->get<std::string>() << "\"";
            if (interim)
                session->emit({{"delta", *text}, {"type", "conversation.item.input_audio_transcription.delta"}});
            else
                session->emit(
                    {{"transcript", *text}, {"type", "conversation.item.input_audio_transcription.completed"}});
            return;
        } catch (const std::exception& e) {
            failure = e.what();
            if (attempt < attempts && session->active)
                LOG_WARNING(kTag) << "Final transcription failed (" << failure << "); retrying once";
        }
    }
    if (!session->active) return;  // given up for its closed session
    LOG_ERROR(kTag) << "Transcription error: " << failure;
    session->emit(error_event("Transcription failed: " + failure, "transcription_error"));
}

// --- Streaming backend -----------------------------------------------------------------

std::unique_ptr<utils::TcpJsonClient> RealtimeSessionManager::connect_client(
    const std::shared_ptr<RealtimeSession>& session, const std::string& address) {
    // Runs on the client's receive thread and captures the relay target alone. Messages of a type
    // not handled below are dropped silently.
    const auto relay = [target = session->relay](const json& message) {
        if (!target->active || !target->send) return;
        const auto type = message.is_object() ? message.find("type") : message.end();
        const std::string kind = type != message.end() && type->is_string() ? type->get<std::string>() : "";
        if (relayed_event(kind)) {
            target->send(message);
        } else if (kind == "error") {
            // The backend's own failure reaches the client in the session's words.
            const auto error = message.find("error");
            target->send(
                error_event("Transcription failed: " + answer_error_message(error != message.end() ? *error : json()),
                            "transcription_error"));
        }
    };
    auto client = std::make_unique<utils::TcpJsonClient>();
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
        if (client->connect(address, relay, kConnectWait)) return client;
    }
    return nullptr;
}

void RealtimeSessionManager::install_backend(RealtimeSession& session, std::unique_ptr<utils::TcpJsonClient> client,
                                             const std::string& address) {
    // Holds the replaced client until the lock is released, so its close does not block others.
    // There can be one: a reconnection leaves the dead client in place until its successor
    // arrives.
    std::unique_ptr<utils::TcpJsonClient> previous;
    {
        const std::lock_guard<std::mutex> lock(session.backend_mutex);
        previous = std::move(session.backend);
        session.backend = std::move(client);
        session.backend_address = address;
        session.streaming = true;
    }
    if (previous) previous->close();
    LOG_INFO(kTag) << "Connected to streaming backend at " << address;
}

void RealtimeSessionManager::connect_streaming_backend(const std::shared_ptr<RealtimeSession>& session) {
    const std::string address = models_.streaming_address(session->model);
    if (address.empty()) {
        disconnect_streaming_backend(*session);
        return;
    }
    {
        // Stays on a live connection to the same backend; another address moves the session.
        const std::lock_guard<std::mutex> lock(session->backend_mutex);
        if (session->streaming && session->backend && session->backend->connected() &&
            session->backend_address == address)
            return;
    }
    // Leaves streaming mode before trying the new address, so a failed connection ends in batch
    // mode and not on the old model's backend.
    disconnect_streaming_backend(*session);
    std::unique_ptr<utils::TcpJsonClient> client = connect_client(session, address);
    if (!client) {
        LOG_WARNING(kTag) << "Failed to connect to streaming backend at " << address;
        return;
    }
    install_backend(*session, std::move(client), address);
}

void RealtimeSessionManager::disconnect_streaming_backend(RealtimeSession& session) {
    // The flag falls first, so that an append arriving while the client closes is buffered and not
    // forwarded to a connection on its way out.
    session.streaming = false;
    std::unique_ptr<utils::TcpJsonClient> client;
    {
        const std::lock_guard<std::mutex> lock(session.backend_mutex);
        client = std::move(session.backend);
        session.backend_address.clear();
    }
    if (client) client->close();
}

void RealtimeSessionManager::forward(const std::shared_ptr<RealtimeSession>& session, const json& message) {
    {
        const std::lock_guard<std::mutex> lock(session->backend_mutex);
        if (session->backend && session->backend->connected()) {
            session->backend->send_json(message);
            // Checked again after sending, as a broken connection may show only once something is
            // written. The message is then reported as undelivered and is not sent again later.
            if (session->backend->connected()) return;
        }
    }
    session->emit(error_event("The streaming transcription backend is not connected; '" +
                                  message.value("type", std::string()) + "' was not delivered. Reconnecting.",
                              "transcription_error"));
    bool idle = false;
    // Each undelivered message brings its own error event, but only the first one queues a
    // reconnection; the flag stays up until that job ends or is dropped.
    if (!session->reconnecting.compare_exchange_strong(idle, true)) return;
    reconnections_.post(session.get(), [this, session, model = session->model] { reconnect(session, model); });
}

void RealtimeSessionManager::reconnect(const std::shared_ptr<RealtimeSession>& session, const std::string& model) {
    const std::string address = models_.streaming_address(model);
    // The session may have closed while the job waited or the address was looked up. It is checked
    // again after connecting, which can take about two seconds.
    if (!session->active) {
        session->reconnecting = false;
        return;
    }
    if (address.empty()) {
        LOG_INFO(kTag) << "The session's model has no streaming backend any more; transcribing in batch mode";
        disconnect_streaming_backend(*session);
        session->reconnecting = false;
        return;
    }
    std::unique_ptr<utils::TcpJsonClient> client = connect_client(session, address);
    if (!client) {
        // The session stays in streaming mode after a failure, so its next message is reported as
        // undelivered and starts another reconnection.
        LOG_WARNING(kTag) << "Failed to connect to streaming backend at " << address;
    } else if (session->active) {
        install_backend(*session, std::move(client), address);
    } else {
        client->close();
    }
    session->reconnecting = false;
}

std::shared_ptr<RealtimeSessions> make_realtime_sessions(Router* router, const WsLimits& limits,
                                                         std::function<size_t()> max_total_audio_bytes) {
    // The per-session limit is read once, here, while the shared one remains a function and can
    // change during operation. Both are in bytes, which the manager halves into samples: 1,000,000
    // bytes allow 500,000.
    return std::make_shared<RealtimeSessionManager>(router_speech_models(router), limits.max_buffered_audio_bytes,
                                                    std::move(max_total_audio_bytes));
}

}  // namespace nimbo::realtime
