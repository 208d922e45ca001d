// Realtime sessions over scripted speech models: events and their order, turn
// detection in real time whatever the chunk size, commits and clears,
// transcription tasks with their retry, and the streaming relay to a
// newline-delimited JSON socket that this test serves and cuts.

#include "server/services/realtime/realtime_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "server/utils/json/json_file.h"

namespace nimbo::realtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A chunk of `ms` milliseconds: a loud square wave or silence.
std::string chunk(int ms, bool loud) {
    // The samples are 16-bit, appended as raw bytes and sent as base64. The wave repeats after 32
    // samples, 16 high and 16 low. Its height of 3000 is about 0.09 of the 16-bit full scale,
    // against a default detector threshold of about 0.01.
    std::string bytes;
    for (int i = 0; i < ms * kSamplesPerMs; ++i) {
        const int16_t value = loud ? static_cast<int16_t>(i % 32 < 16 ? 3000 : -3000) : 0;
        bytes.append(reinterpret_cast<const char*>(&value), 2);
    }
    return utils::base64_encode(bytes);
}

// Collects what a session sends. Events can come from a worker thread while the test reads, so the
// mutex guards the list. The callback captures `this`, so the object must stay at its address and
// alive for as long as a session can still send.
class Events {
public:
    SendCallback callback() {
        return [this](const json& event) {
            const std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            cv_.notify_all();
        };
    }
    std::vector<std::string> types() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const json& event : events_) out.push_back(event["type"]);
        return out;
    }
    // The first event of the type, waiting for it.
    json wait(const std::string& type, std::chrono::milliseconds limit = 5s) {
        // Searches from the oldest kept event, so one that arrived earlier satisfies the wait at
        // once; call `clear` first when a new one is meant. When the limit passes the result is a
        // null json and no failure is recorded here, so the caller's own check has to notice.
        std::unique_lock<std::mutex> lock(mutex_);
        json found;
        cv_.wait_for(lock, limit, [&] {
            for (const json& event : events_)
                if (event["type"] == type) {
                    found = event;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count(const std::string& type) {
        // Does not wait: a zero may only mean that the event has not come yet. Tests that expect
        // zero therefore sleep first, or rely on events sent before the call returned.
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const json& e) { return e["type"] == type; }));
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> events_;
};

// Scripted transcriptions: answers in order (the last one repeats), each request kept.
struct FakeModels {
    // Both functions capture `this`, so the fixtures declare the fake before the manager that
    // calls them.
    SpeechModels models() {
        return {.transcribe =
                    [this](const json& request, const utils::HttpRequestCancel&) {
                        std::unique_lock<std::mutex> lock(mutex);
                        // The request is recorded before any waiting, so `request_count` includes
                        // transcriptions that have started and not yet ended. Tests use this to
                        // know that a worker is inside its call.
                        requests.push_back(request);
                        // Waiting on the condition releases the mutex, so other calls can enter
                        // and be counted while held.
                        released.wait(lock, [this] { return !held; });
                        // This sleep keeps the mutex, so a second transcription or a
                        // `request_count` waits until the delay is over.
                        if (delay.count() > 0) std::this_thread::sleep_for(delay);
                        if (answers.empty()) return json{{"text", "words"}};
                        json answer = answers.front();
                        // The last answer is never removed: with a single scripted answer, a first
                        // try and its retry both get it.
                        if (answers.size() > 1) answers.pop_front();
                        return answer;
                    },
                .streaming_address =
                    [this](const std::string&) {
                        const std::lock_guard<std::mutex> lock(mutex);
                        return address;
                    }};
    }
    size_t request_count() {
        const std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
    // While held, every transcription waits inside its call.
    void hold(bool on) {
        const std::lock_guard<std::mutex> lock(mutex);
        held = on;
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::deque<json> answers;
    std::vector<json> requests;
    std::string address;
    std::chrono::milliseconds delay{0};
};

// Every test starts with one open session, so `session.created` is already the first entry in
// `events`. The members depend on their order: the manager needs `fake`, and `id` needs both the
// manager and `events`.
class RealtimeSessionTest : public ::testing::Test {
protected:
    FakeModels fake;
    std::unique_ptr<RealtimeSessionManager> manager = std::make_unique<RealtimeSessionManager>(fake.models(), 0);
    Events events;
    std::string id = manager->create_session({{"model", "tiny-whisper"}}, events.callback());

    void speak(int chunk_ms, int speech_ms, int silence_ms) {
        // Sends whole chunks, without pausing between them: the detector goes by the length of the
        // audio, so two seconds of silence take almost no time. A length of 0 sends nothing, and
        // one that is no multiple of the chunk is rounded up.
        for (int t = 0; t < speech_ms; t += chunk_ms) manager->append_audio(id, chunk(chunk_ms, true));
        for (int t = 0; t < silence_ms; t += chunk_ms) manager->append_audio(id, chunk(chunk_ms, false));
    }
};

TEST_F(RealtimeSessionTest, CreationAnnouncesAnIdOf128RandomBitsOnce) {
    // Read without waiting: the event is sent before `create_session` returns.
    ASSERT_EQ(events.types(), std::vector<std::string>{"session.created"});
    const json created = events.wait("session.created");
    EXPECT_EQ(created["session"], json({{"id", id}}));
    // Five characters of `sess_` and 32 hex digits of 4 bits each, which make the 128 bits.
    ASSERT_EQ(id.size(), 5u + 32u);
    EXPECT_EQ(id.rfind("sess_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    Events other;
    EXPECT_NE(manager->create_session({}, other.callback()), id);
}

TEST_F(RealtimeSessionTest, UpdatesMergeTurnDetectionAndNullSwitchesItOff) {
    // An empty update changes nothing and is still answered with the full settings, so the tests
    // use it to read them back.
    manager->update_session(id, json::object());
    json updated = events.wait("session.updated");
    EXPECT_EQ(updated["session"]["model"], "tiny-whisper");
    // The threshold is kept as a float: 0.01 widened to a double reads 0.009999999776482582, and
    // 0.3 below reads 0.30000001192092896.
    EXPECT_EQ(updated["session"]["turn_detection"],
              json({{"prefix_padding_ms", 250}, {"silence_duration_ms", 800}, {"threshold", 0.009999999776482582}}));

    const auto next_update = [&](const json& update) {
        // Without this the wait would return the answer to an earlier update.
        events.clear();
        manager->update_session(id, update);
        return events.wait("session.updated")["session"]["turn_detection"];
    };
    // Fractions of a millisecond are cut off, not rounded: 500.9 becomes 500.
    EXPECT_EQ(next_update({{"turn_detection", {{"silence_duration_ms", 500.9}}}})["silence_duration_ms"], 500);
    // The 500 from the update before is still there, since members that are not named keep their
    // value. `type` is accepted but not reported back.
    const json threshold = next_update({{"turn_detection", {{"threshold", 0.3}, {"type", "server_vad"}}}});
    EXPECT_EQ(threshold,
              json({{"prefix_padding_ms", 250}, {"silence_duration_ms", 500}, {"threshold", 0.30000001192092896}}));
    EXPECT_TRUE(next_update({{"turn_detection", nullptr}}).is_null());
    // An empty object switches it on again, with the defaults.
    EXPECT_EQ(next_update({{"turn_detection", json::object()}})["silence_duration_ms"], 800);

    // A wrongly typed member, named, changes nothing, the model included.
    for (const auto& [update, message] :
         {std::pair{json{{"model", "other"}, {"turn_detection", {{"threshold", "high"}}}},
                    "'turn_detection.threshold' must be a number"},
          std::pair{json{{"model", "other"}, {"turn_detection", {{"prefix_padding_ms", nullptr}}}},
                    "'turn_detection.prefix_padding_ms' must be a number"},
          std::pair{json{{"model", 7}, {"turn_detection", nullptr}}, "'model' must be a string"}}) {
        try {
            // The third update pairs a bad model with a valid null. If the null were applied
            // before the model was checked, turn detection would be off and the threshold read
            // below would be null.
            manager->update_session(id, update);
            ADD_FAILURE() << update.dump() << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(next_update(json::object())["threshold"], 0.009999999776482582);
    // Finds the answer to the update just above, as nothing has cleared it since.
    EXPECT_EQ(events.wait("session.updated")["session"]["model"], "tiny-whisper");
}

// What the detector cannot use is refused before anything changes: the model,
// the settings and the detector's state stay as they were.
TEST_F(RealtimeSessionTest, TurnDetectionTheDetectorCannotUseIsRefusedAndChangesNothing) {
    // Values other than the defaults, so a refused update that falls back to the defaults would
    // show in the comparison with `before`.
    manager->update_session(id, {{"turn_detection", {{"silence_duration_ms", 500}, {"threshold", 0.5}}}});
    const json before = events.wait("session.updated")["session"];
    struct Refusal {
        const char* turn_detection;  // JSON text
        const char* message;
    };
    const Refusal refusals[] = {
        {R"({"silence_duration_ms": -5})", "'turn_detection.silence_duration_ms' is out of range"},
        {R"({"prefix_padding_ms": -1})", "'turn_detection.prefix_padding_ms' is out of range"},
        {R"({"prefix_padding_ms": -0.5, "silence_duration_ms": -1})",
         "'turn_detection.silence_duration_ms' is out of range"},
        {R"({"threshold": -1})", "'turn_detection.threshold' is out of range"},
        {R"({"threshold": 1.5, "silence_duration_ms": 100})", "'turn_detection.threshold' is out of range"},
        {R"("server_vad")", "'turn_detection' must be an object, or null to switch turn detection off"},
        {R"(3)", "'turn_detection' must be an object, or null to switch turn detection off"},
        {R"([{"threshold": 0.1}])", "'turn_detection' must be an object, or null to switch turn detection off"},
        {R"(false)", "'turn_detection' must be an object, or null to switch turn detection off"},
        {R"(true)", "'turn_detection' must be an object, or null to switch turn detection off"},
        {R"({"type": "nope"})", "'turn_detection.type' must be 'server_vad'"},
        {R"({"type": null, "threshold": 0.1})", "'turn_detection.type' must be 'server_vad'"},
    };
    for (const Refusal& refusal : refusals) {
        const json value = json::parse(refusal.turn_detection);
        try {
            // Each refused update also names another model, and some carry a valid member beside
            // the bad one, so one that is applied in part is noticed.
            manager->update_session(id, {{"model", "other"}, {"turn_detection", value}});
            ADD_FAILURE() << refusal.turn_detection << " was taken";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), refusal.message) << refusal.turn_detection;
        }
        events.clear();
        // Reads the settings back after each refusal, so a failure names the update that caused
        // it.
        manager->update_session(id, json::object());
        EXPECT_EQ(events.wait("session.updated")["session"], before) << refusal.turn_detection;
    }
    // The ends of the ranges are settings the detector can use.
    events.clear();
    // Zero is allowed for both the threshold and the silence. The padding is not named and stays
    // at 250.
    manager->update_session(
        id, {{"turn_detection", {{"threshold", 0}, {"silence_duration_ms", 0}, {"type", "server_vad"}}}});
    EXPECT_EQ(events.wait("session.updated")["session"]["turn_detection"],
              json({{"prefix_padding_ms", 250}, {"silence_duration_ms", 0}, {"threshold", 0.0}}));
}

TEST_F(RealtimeSessionTest, SpeechIsTranscribedWithItsEventsInOrder) {
    fake.answers = {json{{"text", "the words"}}};
    // Two seconds of silence are more than the 1.4 seconds that end an utterance, so the final
    // transcription starts without a commit.
    speak(100, 600, 2000);
    const json completed = events.wait("conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(completed["transcript"], "the words");
    // Interims may come between the two speech events: the buffer held a second of audio before the end.
    std::vector<std::string> types = events.types();
    std::erase(types, "conversation.item.input_audio_transcription.delta");
    // With the interims taken out, what remains is `session.created`, the two speech events and
    // the completed transcript.
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[1], "input_audio_buffer.speech_started");
    EXPECT_EQ(types[2], "input_audio_buffer.speech_stopped");
    EXPECT_EQ(types.back(), "conversation.item.input_audio_transcription.completed");
    // An end found by the detector is not announced as a commit; that event answers an explicit
    // one.
    EXPECT_EQ(events.count("input_audio_buffer.committed"), 0u);
    const json request = fake.requests.back();
    EXPECT_EQ(request["model"], "tiny-whisper");
    EXPECT_EQ(request["filename"], "realtime_audio.wav");
    // `RIFF` opens a WAV file, so the backend gets a header with the samples and not the bare
    // audio.
    EXPECT_EQ(utils::base64_decode(request["file_data"]).substr(0, 4), "RIFF");
}

// The detector counts the audio's own time: 20 ms chunks end speech after the
// same silence as 100 ms chunks (6 hangover frames and 800 ms, about 1.4 s).
TEST_F(RealtimeSessionTest, EndOfSpeechComesAfterTheSameSilenceWhateverTheChunkSize) {
    for (const int chunk_ms : {100, 20}) {
        events.clear();
        for (int t = 0; t < 500; t += chunk_ms) manager->append_audio(id, chunk(chunk_ms, true));
        // Counted without waiting: the detector runs inside `append_audio`, and its event is there
        // when the call returns.
        ASSERT_EQ(events.count("input_audio_buffer.speech_started"), 1u) << chunk_ms;
        const json started = events.wait("input_audio_buffer.speech_started");
        // The start is a time on the clock of `now_ms`, not an offset into the audio. The
        // tolerance accepts a start from 50 to 550 ms ago.
        EXPECT_NEAR(static_cast<double>(started["audio_start_ms"].get<int64_t>()), static_cast<double>(now_ms() - 300),
                    250.0);
        int silence = 0;
        // The bound ends the loop when the detector never reports an end. With the expected 1400
        // ms it runs 14 times for 100 ms chunks and 70 times for 20 ms ones.
        while (events.count("input_audio_buffer.speech_stopped") == 0 && silence < 5000) {
            manager->append_audio(id, chunk(chunk_ms, false));
            silence += chunk_ms;
        }
        EXPECT_EQ(silence, 1400) << "chunks of " << chunk_ms << " ms";
        // Lets this round's transcript arrive before the next round clears the events; a late one
        // would otherwise be counted there.
        events.wait("conversation.item.input_audio_transcription.completed");
    }
}

TEST_F(RealtimeSessionTest, CommitsAndClearsFollowTheSpeechWindow) {
    // No speech window: the audio is dropped, not transcribed.
    speak(100, 0, 500);
    // The detector is on and has heard no speech, so the commit is answered like a clear and no
    // request is made.
    manager->commit_audio(id);
    EXPECT_EQ(events.types().back(), "input_audio_buffer.cleared");
    EXPECT_EQ(fake.request_count(), 0u);

    // During speech: committed, then the transcript.
    events.clear();
    // No silence follows the speech, so its window is still open when the commit comes.
    speak(100, 400, 0);
    manager->commit_audio(id);
    events.wait("conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(events.count("input_audio_buffer.committed"), 1u);

    // Detector off: nothing is sent for an empty buffer, everything is transcribed on commit.
    manager->update_session(id, {{"turn_detection", nullptr}});
    events.clear();
    manager->commit_audio(id);
    EXPECT_TRUE(events.types().empty());
    // Both the loud and the silent part are kept: with the detector off there is no speech window
    // to fall outside of.
    speak(100, 300, 300);
    EXPECT_EQ(events.count("input_audio_buffer.speech_started"), 0u);
    manager->commit_audio(id);
    events.wait("conversation.item.input_audio_transcription.completed");

    events.clear();
    // The commit above has emptied the buffer, and the clear is confirmed all the same.
    manager->clear_audio(id);
    EXPECT_EQ(events.types(), std::vector<std::string>{"input_audio_buffer.cleared"});
}

TEST_F(RealtimeSessionTest, AFailedFinalTranscriptionIsTriedOnceMoreThenReported) {
    fake.answers = {json{{"error", {{"message", "Transcription failed: busy"}, {"type", "x"}}}}, json{{"text", "ok"}}};
    // 400 ms is too short for an interim transcription, so the request counts below are those of
    // the final one alone.
    speak(100, 400, 0);
    manager->commit_audio(id);
    EXPECT_EQ(events.wait("conversation.item.input_audio_transcription.completed")["transcript"], "ok");
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.requests[0]["file_data"], fake.requests[1]["file_data"]);  // the same audio

    // A backend error may be a plain string as well as an object with a message. As the single
    // answer repeats, the first try and the retry both fail, which brings the count from 2 to 4.
    fake.answers = {json{{"error", "model gone"}}};
    events.clear();
    speak(100, 400, 0);
    manager->commit_audio(id);
    const json error = events.wait("error");
    EXPECT_EQ(error["error"], json({{"message", "Transcription failed: model gone"}, {"type", "transcription_error"}}));
    EXPECT_EQ(fake.request_count(), 4u);

    // An answer with neither a text nor an error counts as a failed transcription too.
    fake.answers = {json{{"nothing", 1}}};
    events.clear();
    speak(100, 400, 0);
    manager->commit_audio(id);
    EXPECT_EQ(events.wait("error")["error"]["message"],
              "Transcription failed: Whisper backend response did not contain a string 'text' field");
}

// Polls for about five seconds and looks once more after the last sleep. The condition may run
// many times, so one that acts, like the commits below, must bear being repeated.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Linux lists one directory entry for each thread of the process here; the dot entries are
// skipped. The number includes threads of the test itself, so it is useful only against a count
// taken earlier.
size_t thread_count() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Sessions that together keep at most `seconds` of audio.
std::unique_ptr<RealtimeSessionManager> budget_of(FakeModels& fake, int seconds) {
    // The budget is given in bytes, with two bytes for each sample.
    return std::make_unique<RealtimeSessionManager>(
        fake.models(), 0, [seconds] { return static_cast<size_t>(seconds) * kSampleRate * 2; });
}

const std::string kBudgetFull =
    "Audio buffer is full: commit or clear it before appending more (the sessions together keep at most 1 "
    "seconds of audio)";

// Committed audio waits in its transcription and is counted there until it
// ends: appends and commits past the budget meanwhile are refused, the
// commit's WAV padded to half a second counted too.
TEST_F(RealtimeSessionTest, CommittedAudioCountsAgainstTheBudgetUntilItsTranscriptionEnds) {
    // Replaces the fixture's manager, which ends the session made with it, so `id` has to be set
    // anew.
    manager = budget_of(fake, 1);
    id = manager->create_session({{"model", "tiny-whisper"}, {"turn_detection", nullptr}}, events.callback());
    fake.hold(true);
    manager->append_audio(id, chunk(600, true));
    manager->commit_audio(id);
    // From here on the 600 ms are held by a running transcription and no longer by the session's
    // buffer.
    ASSERT_TRUE(eventually([&] { return fake.request_count() == 1; }));
    events.clear();
    // 600 ms in transcription and 600 more make 1200, past the budget of 1000. The 300 ms below
    // fit, at 900.
    manager->append_audio(id, chunk(600, true));
    EXPECT_EQ(events.wait("error", 1s)["error"]["message"], kBudgetFull);
    manager->append_audio(id, chunk(300, true));
    events.clear();
    // Padded to half a second, the 300 ms cost 500 as a commit, and 600 plus 500 is again past
    // 1000. A refused commit leaves the audio in the buffer, and the loop below commits that same
    // audio.
    manager->commit_audio(id);
    EXPECT_EQ(events.wait("error", 1s)["error"]["message"], kBudgetFull);
    EXPECT_EQ(events.count("input_audio_buffer.committed"), 0u);

    fake.hold(false);
    events.wait("conversation.item.input_audio_transcription.completed");
    // The first transcription gave its audio back: the kept 300 ms commit.
    ASSERT_TRUE(eventually([&] {
        events.clear();
        // Tried repeatedly, since the completed event does not promise that the audio has been
        // given back already. A refusal costs nothing, and the first success ends the loop.
        manager->commit_audio(id);
        return events.count("input_audio_buffer.committed") == 1;
    }));
    events.wait("conversation.item.input_audio_transcription.completed");
    EXPECT_TRUE(eventually([&] {
        events.clear();
        // Exactly the whole budget, which is still allowed. The clear gives it back on each try,
        // so the attempts do not add up.
        manager->append_audio(id, chunk(1000, true));
        manager->clear_audio(id);
        return events.count("error") == 0;
    })) << "a whole second is free once every transcription ended";
}

// A session's transcriptions wait their turn on one worker, not a thread
// each; its close drops those still waiting and gives their audio, and the
// session's own, back at once, while the running one ends on its own.
TEST_F(RealtimeSessionTest, ASessionsTranscriptionsWaitOnOneWorkerAndItsCloseDropsThem) {
    manager = budget_of(fake, 2);
    id = manager->create_session({{"model", "tiny-whisper"}, {"turn_detection", nullptr}}, events.callback());
    Events other_events;
    const std::string other = manager->create_session({{"model", "tiny-whisper"}}, other_events.callback());
    fake.hold(true);
    // Taken after both sessions exist and before the first commit, so that a difference comes from
    // the transcriptions.
    const size_t threads = thread_count();
    for (int i = 0; i < 3; ++i) {
        manager->append_audio(id, chunk(500, true));
        manager->commit_audio(id);
    }
    manager->append_audio(id, chunk(200, true));
    ASSERT_TRUE(eventually([&] { return fake.request_count() == 1; }));
    // All three commits are confirmed at once, although one transcription is running and two still
    // wait.
    EXPECT_EQ(events.count("input_audio_buffer.committed"), 3u);
    EXPECT_LE(thread_count(), threads + 1);
    // Three commits of 500 ms and the 200 in the buffer make 1700 of the 2000 ms, so another 500
    // does not fit. Silence counts like speech, and the budget is shared, so the refusal reaches
    // the session that kept nothing.
    manager->append_audio(other, chunk(500, false));
    EXPECT_EQ(other_events.wait("error", 1s)["error"]["message"],
              "Audio buffer is full: commit or clear it before appending more (the sessions together keep at most 2 "
              "seconds of audio)");

    manager->close_session(id);
    other_events.clear();
    // The close gave back the two waiting commits and the buffered 200 ms. With the 500 still
    // running, 1500 fill the budget exactly.
    manager->append_audio(other, chunk(1500, false));
    EXPECT_EQ(other_events.count("error"), 0u) << "only the running transcription's half second is still held";
    // Must come before the reset, which waits for the running transcription; while held, that one
    // would never return.
    fake.hold(false);
    manager.reset();
    // Counted after the manager is gone, so neither of the two dropped transcriptions can still
    // arrive.
    EXPECT_EQ(fake.request_count(), 1u);
}

// Many sessions that commit at once share a few workers, not a thread each,
// and take turns: one that committed again and again holds none of the
// others back past its own second turn, and its own come in order.
TEST_F(RealtimeSessionTest, ManySessionsShareAFewWorkersAndTakeTurns) {
    constexpr int kOthers = 12;
    constexpr int kBusyCommits = 6;
    manager = std::make_unique<RealtimeSessionManager>(fake.models(), 0);
    const std::string busy =
        manager->create_session({{"model", "busy"}, {"turn_detection", nullptr}}, events.callback());
    // Held by pointer because the callbacks keep the address of their `Events`, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Events>> others;
    std::vector<std::string> other_ids;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_unique<Events>());
        other_ids.push_back(manager->create_session(
            {{"model", "other-" + std::to_string(i)}, {"turn_detection", nullptr}}, others.back()->callback()));
    }
    fake.hold(true);
    const size_t threads = thread_count();
    for (int i = 0; i < kBusyCommits; ++i) {
        // The lengths grow from 500 to 1000 ms, so the size of a request tells which commit it
        // came from. None is below half a second, where padding would make different lengths
        // equal.
        manager->append_audio(busy, chunk(500 + 100 * i, true));
        manager->commit_audio(busy);
    }
    for (const std::string& other : other_ids) {
        manager->append_audio(other, chunk(500, true));
        manager->commit_audio(other);
    }
    // Four requests are inside their calls at the same time, which shows that sessions do run side
    // by side; the check after the sleep sets four as the upper limit as well.
    ASSERT_TRUE(eventually([&] { return fake.request_count() >= 4; }));
    std::this_thread::sleep_for(100ms);  // room for any more threads to show
    EXPECT_LE(thread_count(), threads + 4) << kOthers + 1 << " sessions transcribing at once";
    fake.hold(false);
    for (const auto& other : others) other->wait("conversation.item.input_audio_transcription.completed");
    // 6 commits of the busy session and 12 of the others: 18 requests in all, so the list is
    // complete before its order is read.
    ASSERT_TRUE(eventually([&] { return fake.request_count() == kBusyCommits + kOthers; }));

    std::vector<size_t> busy_turns;
    size_t last_other = 0;
    for (size_t i = 0; i < fake.requests.size(); ++i) {
        if (fake.requests[i]["model"] == "busy")
            busy_turns.push_back(i);
        else
            last_other = i;
    }
    // Fatal on a mismatch, as the next check reads the third entry.
    ASSERT_EQ(busy_turns.size(), static_cast<size_t>(kBusyCommits));
    // The busy session committed all its audio first. In strict order of arrival its six requests
    // would lead the list; with turns, the last of the twelve others still comes before its third.
    EXPECT_LT(last_other, busy_turns[2]) << "the busy session took more than its turns";
    // Its commits in order: each WAV longer than the one before.
    for (size_t i = 1; i < busy_turns.size(); ++i)
        EXPECT_GT(fake.requests[busy_turns[i]]["file_data"].get<std::string>().size(),
                  fake.requests[busy_turns[i - 1]]["file_data"].get<std::string>().size());
}

TEST_F(RealtimeSessionTest, InterimsCarryTheUtteranceSoFarAndAClearMakesThemStale) {
    fake.answers = {json{{"text", "so far"}}};
    // Speech without an end, long enough for an interim: the delta arrives while the utterance is
    // still open.
    speak(100, 1500, 0);
    EXPECT_EQ(events.wait("conversation.item.input_audio_transcription.delta")["delta"], "so far");

    // Keeps the next interim in its call long enough for the clear to overtake it.
    fake.delay = 300ms;
    events.clear();
    speak(100, 1100, 0);  // fires the next interim, which the clear makes stale
    manager->clear_audio(id);
    // Twice the delay, so that a stale result would have arrived by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(events.count("conversation.item.input_audio_transcription.delta"), 0u);
}

TEST_F(RealtimeSessionTest, AClosedSessionGetsNothingMore) {
    fake.delay = 200ms;
    speak(100, 400, 0);
    manager->commit_audio(id);
    manager->close_session(id);
    // Drops what came before and during the close; whatever is listed later was sent to a closed
    // session.
    events.clear();
    // Calls with the id of a closed session are ignored: they neither throw nor send an event.
    manager->append_audio(id, chunk(100, true));
    manager->clear_audio(id);
    // Longer than the 200 ms of the transcription, so its result has had time to show up.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(events.types().empty());
    manager.reset();  // waits for the task
}

// A streaming backend's socket: answers every line as moonshine-server does
// (speech_started on the first append, committed and completed on a commit,
// cleared on a clear), can send an error line, and can be cut.
class StreamingSocket {
public:
    StreamingSocket() {
        // The port is left at 0, so the system picks a free one and `getsockname` reads it back.
        // The socket listens before the thread starts, so a client can connect as soon as the
        // constructor is done.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingSocket() {
        // The order matters: shutting down the listener ends a waiting accept, and `cut` ends a
        // waiting receive, so the thread can be joined. The listener is closed after that, when
        // the thread no longer uses its number.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        cut();
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    void cut() {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Shuts the connection down without closing it: the receive in `serve` then returns 0, and
        // that thread closes the socket and accepts the next client.
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    void send_line(const json& event) {
        // The test and the serving thread both send; the lock keeps their lines whole. With no
        // client connected the line is dropped, and a peer that has gone raises no signal.
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::string line = event.dump() + "\n";
        if (client_ >= 0) (void)::send(client_, line.data(), line.size(), MSG_NOSIGNAL);
    }
    std::vector<std::string> received() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            // Serves one client at a time: a second connection waits in the queue until the first
            // has ended.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                client_ = client;
            }
            // Counted after `client_` is set, so a test that sees the new count can already send
            // to that client.
            ++connections_;
            // Belongs to one connection, so half a line left by a cut does not run into the next
            // client's first line.
            std::string pending;
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                // One receive may bring part of a line or several at once; whole lines are taken
                // off the front and the rest waits for more data.
                for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    const std::string type = json::parse(pending.substr(0, end))["type"];
                    {
                        // The lock must end before the answers below: `send_line` takes the same
                        // mutex, which cannot be locked twice by one thread.
                        const std::lock_guard<std::mutex> lock(mutex_);
                        received_.push_back(type);
                    }
                    // Set once for the life of the socket and not for each connection, so an
                    // append after a reconnect is not answered with another start of speech.
                    if (type == "input_audio_buffer.append" && !started_.exchange(true))
                        send_line({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}});
                    if (type == "input_audio_buffer.commit") {
                        send_line({{"type", "input_audio_buffer.committed"}});
                        send_line({{"type", "conversation.item.input_audio_transcription.completed"},
                                   {"transcript", "streamed"}});
                    }
                    if (type == "input_audio_buffer.clear") send_line({{"type", "input_audio_buffer.cleared"}});
                }
            }
            // Closing and forgetting the number under one lock keeps `cut` and `send_line` from
            // using a closed descriptor.
            const std::lock_guard<std::mutex> lock(mutex_);
            ::close(client);
            client_ = -1;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    int client_ = -1;
    std::vector<std::string> received_;
};

class StreamingSessionTest : public ::testing::Test {
protected:
    // The address is asked for when a session is created, so setting it after the manager exists
    // is early enough.
    void SetUp() override { fake.address = socket.address(); }
    // `events` is declared after the manager and would be destroyed before it. Ending the manager
    // here stops its callbacks while everything they use is still alive.
    void TearDown() override { manager.reset(); }

    StreamingSocket socket;
    FakeModels fake;
    std::unique_ptr<RealtimeSessionManager> manager = std::make_unique<RealtimeSessionManager>(fake.models(), 0);
    Events events;
};

TEST_F(StreamingSessionTest, AudioGoesToTheBackendAndItsEventsComeBack) {
    const std::string id = manager->create_session({{"model", "moonshine"}}, events.callback());
    manager->append_audio(id, chunk(100, true));
    manager->commit_audio(id);
    EXPECT_EQ(events.wait("conversation.item.input_audio_transcription.completed")["transcript"], "streamed");
    EXPECT_EQ(events.count("input_audio_buffer.speech_started"), 1u);
    EXPECT_EQ(events.count("input_audio_buffer.committed"), 1u);  // the backend's own
    // The batch transcription was not used: the transcript came from the socket.
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(socket.received(), (std::vector<std::string>{"input_audio_buffer.append", "input_audio_buffer.commit"}));

    // The backend's error line reaches the client as an error event; other lines stay behind.
    socket.send_line({{"type", "error"}, {"error", {{"message", "decoder overloaded"}}}});
    // Sent after the error on the same connection; once the error has arrived, a short sleep is
    // enough to show that this line is not passed on.
    socket.send_line({{"type", "debug.internal"}});
    EXPECT_EQ(events.wait("error")["error"],
              json({{"message", "Transcription failed: decoder overloaded"}, {"type", "transcription_error"}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.count("debug.internal"), 0u);
}

TEST_F(StreamingSessionTest, ALostConnectionIsReportedAndTheSessionReconnects) {
    const std::string id = manager->create_session({{"model", "moonshine"}}, events.callback());
    manager->append_audio(id, chunk(100, true));
    // Shows that the connection is up and the append was read, so the cut hits a working session.
    events.wait("input_audio_buffer.speech_started");
    socket.cut();
    // Time for the session to notice the loss before the next append.
    std::this_thread::sleep_for(200ms);

    // This audio is not delivered, and the error names the event that was lost.
    manager->append_audio(id, chunk(100, true));
    const json lost = events.wait("error");
    EXPECT_EQ(lost["error"]["type"], "transcription_error");
    EXPECT_NE(lost["error"]["message"].get<std::string>().find("'input_audio_buffer.append' was not delivered"),
              std::string::npos)
        << lost.dump();
    // Without a word from the client, the session is back on its backend.
    for (int i = 0; i < 50 && socket.connections() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(socket.connections(), 2);
    // The socket counts a connection as soon as it accepts it; the pause lets the session finish
    // its side before the clear is sent.
    std::this_thread::sleep_for(100ms);
    events.clear();
    manager->clear_audio(id);
    EXPECT_FALSE(events.wait("input_audio_buffer.cleared").is_null());
    EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(StreamingSessionTest, ASessionFollowsItsModelToAnotherBackendOrToBatchMode) {
    const std::string id = manager->create_session({{"model", "moonshine"}}, events.callback());
    StreamingSocket other;
    {
        // Sessions read the address under this mutex through `streaming_address`, so the test
        // changes it under the same one.
        const std::lock_guard<std::mutex> lock(fake.mutex);
        fake.address = other.address();
    }
    // Changing the model makes the session look up the address again and move to the new backend.
    manager->update_session(id, {{"model", "moonshine-2"}});
    manager->commit_audio(id);
    events.wait("input_audio_buffer.committed");
    EXPECT_EQ(other.received(), std::vector<std::string>{"input_audio_buffer.commit"});
    // The old backend got neither the commit nor any other line.
    EXPECT_TRUE(socket.received().empty());

    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        fake.address.clear();
    }
    manager->update_session(id, {{"model", "tiny-whisper"}});
    events.clear();
    manager->clear_audio(id);
    // Read without waiting, which an answer from a backend would not allow.
    EXPECT_EQ(events.types(), std::vector<std::string>{"input_audio_buffer.cleared"});  // the session's own, at once
}

TEST_F(StreamingSessionTest, ABackendThatDoesNotAnswerLeavesTheSessionInBatchMode) {
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        fake.address = "tcp://127.0.0.1:1";  // nothing listens there
    }
    const auto started = std::chrono::steady_clock::now();
    // Creating the session blocks while it tries to connect, then succeeds without the backend
    // instead of failing.
    const std::string id = manager->create_session({}, events.callback());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    EXPECT_FALSE(manager->get_session(id)->streaming);
    for (int i = 0; i < 4; ++i) manager->append_audio(id, chunk(100, true));
    manager->commit_audio(id);
    // `words` is the fake's answer when nothing is scripted, so this transcript came through the
    // batch call.
    EXPECT_EQ(events.wait("conversation.item.input_audio_transcription.completed")["transcript"], "words");
}

}  // namespace
}  // namespace nimbo::realtime
