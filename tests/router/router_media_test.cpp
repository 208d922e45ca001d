/*
 * Checks how the router picks a server for media, slot and token calls and what it does when that
 * server cannot serve them. Some calls name a model and are checked against its type and its
 * server's capabilities; slot and token calls name none and go to the most recent server. Plain
 * calls report a refusal in the returned JSON, while streamed calls throw it or write an error
 * event to the sink. The harness registers the models, and each test loads just those it needs,
 * since a model must be loaded before it can answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/router/router.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"

using nimbo::CallRecord;
using nimbo::DEVICE_CPU;
using nimbo::DEVICE_GPU;
using nimbo::ModelType;
using nimbo::WrappedServer;
using nimbo::testing::AnswersAudioGeneration;
using nimbo::testing::AnswersImages;
using nimbo::testing::AnswersSlotsAndTokens;
using nimbo::testing::AnswersSpeech;
using nimbo::testing::AnswersTranscription;
using nimbo::testing::AnswersVideos;
using nimbo::testing::BackendScript;
using nimbo::testing::CollectingSink;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestKindServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using LlamaKind = TestKindServer<AnswersSlotsAndTokens>;
using ImageKind = TestKindServer<AnswersImages, AnswersVideos>;
using SpeechKind = TestKindServer<AnswersSpeech, AnswersTranscription>;
using AudioKind = TestKindServer<AnswersAudioGeneration>;

// Builds a factory for one server class; the harness calls it with the script that the new server
// is to follow.
template <typename Kind>
auto kind() {
    return [](std::shared_ptr<BackendScript> script) { return std::make_unique<Kind>(script); };
}

// Registers six models over four server kinds. "picture" and "movie" share one kind, as do "voice"
// and "ears", so tests can tell a refusal by model type from one by missing capability.
struct MediaHarness : RouterHarness {
    MediaHarness() {
        kinds["llama"] = kind<LlamaKind>();
        kinds["images"] = kind<ImageKind>();
        kinds["speech"] = kind<SpeechKind>();
        kinds["audio"] = kind<AudioKind>();
        add("llm", ModelType::Llm, "llama");
        add("picture", ModelType::Image, "images", DEVICE_GPU);
        add("movie", ModelType::Video, "images", DEVICE_GPU);
        add("voice", ModelType::Tts, "speech");
        add("ears", ModelType::Transcription, "speech");
        add("music", ModelType::AudioGeneration, "audio");
    }
    // The model must be loaded, since the lookup result is dereferenced unchecked. Used after a
    // call to show that the call did not leave the server marked busy.
    bool slot_free(const std::string& name) { return !router->find_loaded(name)->is_busy(); }
};

// Yields a null value when the answer has no "error", so a missing error shows up as a failed
// comparison and not as an exception.
json error_of(const json& answer) { return answer.value("error", json()); }

TEST(RouterMedia, MostRecentServerOperationsUseTheLatestServerOnly) {
    MediaHarness h;
    // The braced list is built first, so the three calls have finished before the first answer is
    // checked.
    for (const json& answer : {h.router->get_slots(), h.router->slots_action(0, "save", {}, CallRecord::none()),
                               h.router->tokenize({}, CallRecord::none())}) {
        EXPECT_EQ(error_of(answer)["message"], "No model loaded: No models loaded");
        EXPECT_EQ(error_of(answer)["type"], "model_not_loaded");
    }
    // This query reports an empty router as an empty string, not as an error object.
    EXPECT_EQ(h.router->streaming_transcription_query(""), "");

    h.load("llm");
    EXPECT_EQ(h.router->tokenize({{"content", "hi"}}, CallRecord::none())["op"], "tokenize");
    // Comparing the whole object pins slot, action and body together, so swapped or dropped
    // arguments would show.
    EXPECT_EQ(h.router->slots_action(3, "erase", {{"x", 1}}, CallRecord::none()),
              json({{"op", "slots_action"}, {"slot", 3}, {"action", "erase"}, {"body", {{"x", 1}}}}));
    // Puts a clear gap between the two loads, so that "picture" is plainly the more recent server.
    std::this_thread::sleep_for(5ms);
    h.load("picture");
    // Shows that the image server works, so the refusals that follow come from a missing
    // capability and not from a failed load.
    EXPECT_TRUE(h.router->image_generation({{"model", "picture"}}, CallRecord::none()).contains("op"));
    // The image server is the latest: no falling back to the llama-style one.
    EXPECT_EQ(error_of(h.router->tokenize({}, CallRecord::none())),
              json({{"message", "Tokenization not supported by gpu"}, {"type", "unsupported_operation"}}));
    EXPECT_EQ(error_of(h.router->get_slots())["message"], "Slots not supported by gpu");
    EXPECT_TRUE(h.slot_free("picture"));
}

// The session belongs to a thread, so the test needs a second one: the holder's own call passes at
// once, while the other thread's call has to wait for the release.
TEST(RouterMedia, SlotsWaitBehindAnotherThreadsExclusiveSession) {
    MediaHarness h;
    h.load("llm");
    ASSERT_TRUE(h.router->acquire_exclusive_session());
    EXPECT_EQ(h.router->get_slots()["op"], "get_slots");  // the holder is not held back
    // The async policy forces a real new thread; a deferred task would run inside get() on the
    // holder's thread and never wait.
    auto other = std::async(std::launch::async, [&] { return h.router->get_slots(); });
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    // Must come before get(), which would otherwise block for good on a call that waits for this
    // release.
    h.router->release_exclusive_session();
    EXPECT_EQ(other.get()["op"], "get_slots");
}

// "picture" and "movie" run on the same server class, which can answer both images and videos.
// Their cross refusals therefore come from the model type and are of type invalid_request, whereas
// "llm" is turned away for lacking the capability.
TEST(RouterMedia, ImageAndVideoRequestsAreCheckedByModelType) {
    MediaHarness h;
    h.load("picture");
    h.load("movie");
    EXPECT_EQ(h.router->image_edit({{"model", "picture"}}, CallRecord::none())["op"], "image_edits");
    EXPECT_EQ(h.router->image_variation({{"model", "picture"}}, CallRecord::none())["op"], "image_variations");
    EXPECT_EQ(error_of(h.router->image_generation({{"model", "movie"}}, CallRecord::none())),
              json({{"message", "Invalid request: model 'movie' is a video model, not an image model"},
                    {"type", "invalid_request"}}));
    EXPECT_EQ(error_of(h.router->video_generation({{"model", "picture"}}, CallRecord::none()))["message"],
              "Invalid request: model 'picture' is not a video model");
    std::atomic<bool> cancel{false};
    EXPECT_EQ(h.router->video_generation({{"model", "movie"}}, {.cancel = {.cancelled = &cancel}})["op"],
              "video_generations");
    // Compares addresses, not flag values: the backend must hold the caller's own flag to notice a
    // later cancel. The reference cast throws if the server lacks the video capability.
    EXPECT_EQ(dynamic_cast<AnswersVideos&>(*h.router->find_server("movie")).given_cancel.load(), &cancel);

    h.load("llm");
    EXPECT_EQ(error_of(h.router->image_generation({{"model", "llm"}}, CallRecord::none()))["message"],
              "Image generation not supported by cpu");
    EXPECT_EQ(error_of(h.router->audio_transcription({{"model", "llm"}}, CallRecord::none()))["message"],
              "Audio transcription not supported by cpu");
}

// Two image calls in turn on one thread: each backend call is handed the
// cancel flag of its own record, and a record without one hands none.
TEST(RouterMedia, EachImageCallIsHandedTheCancelFlagOfItsOwnRecord) {
    MediaHarness h;
    h.load("picture");
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    // The reference stays usable over the three calls because the model remains loaded throughout.
    auto& images = dynamic_cast<AnswersImages&>(*h.router->find_server("picture"));
    h.router->image_generation({{"model", "picture"}}, {.cancel = {.cancelled = &first}});
    EXPECT_EQ(images.cancel_seen.flag.load(), &first);
    h.router->image_generation({{"model", "picture"}}, {.cancel = {.cancelled = &second}});
    EXPECT_EQ(images.cancel_seen.flag.load(), &second);
    // Comes last on purpose: a flag left over from the second call would still be seen here.
    h.router->image_generation({{"model", "picture"}}, CallRecord::none());
    EXPECT_EQ(images.cancel_seen.flag.load(), nullptr);
}

// Streamed calls return no answer, so a refusal reaches the caller as an exception whose class
// tells the cause: InvalidRequestException for the wrong model type, UnsupportedOperationException
// for a missing capability.
TEST(RouterMedia, StreamedOperationsCheckTypeAndCapability) {
    MediaHarness h;
    h.load("voice");
    h.load("music");
    CollectingSink speech;
    h.router->text_to_speech_stream({{"model", "voice"}, {"input", "hi"}}, speech.sink, CallRecord::none());
    EXPECT_EQ(speech.written, "speech:hi");

    CollectingSink refused;
    // A try block, not EXPECT_THROW, because the message is checked too.
    try {
        h.router->text_to_speech_stream({{"model", "music"}}, refused.sink, CallRecord::none());
        ADD_FAILURE() << "no refusal";
    } catch (const nimbo::InvalidRequestException& e) {
        EXPECT_STREQ(e.what(), "Invalid request: model 'music' is not a text-to-speech model");
    }
    // The server must be released even though the call left by an exception, or the model would
    // stay busy.
    EXPECT_TRUE(h.slot_free("music"));
    EXPECT_THROW(h.router->audio_generation_stream({{"model", "voice"}}, refused.sink, CallRecord::none()),
                 nimbo::InvalidRequestException);
    try {
        h.router->model_3d_generation_stream({{"model", "voice"}}, refused.sink, CallRecord::none());
        ADD_FAILURE() << "no refusal";
    } catch (const nimbo::UnsupportedOperationException& e) {
        EXPECT_STREQ(e.what(), "3D generation not supported by cpu");
    }
    EXPECT_TRUE(h.slot_free("voice"));

    // The dispatch's own failure is an error event, not an exception.
    CollectingSink missing;
    h.router->audio_generation_stream({{"model", "absent"}}, missing.sink, CallRecord::none());
    EXPECT_NE(missing.written.find("No model loaded: absent"), std::string::npos);
    // The stream is also ended after the error event, so a client does not wait for more data.
    EXPECT_TRUE(missing.done);
}

// Format queries do not throw for a model that is absent or of the wrong kind; they give an empty
// list, an empty content type or an empty string, which callers must read as "not available".
TEST(RouterMedia, FormatQueriesAnswerFromTheLoadedServer) {
    MediaHarness h;
    h.load("voice");
    h.load("music");
    h.load("ears");
    EXPECT_EQ(h.router->speech_formats("voice"), (std::vector<std::string>{"mp3", "pcm"}));
    // Streaming offers fewer formats than the whole-file answer: "mp3" is missing here.
    EXPECT_EQ(h.router->speech_stream_formats("voice"), std::vector<std::string>{"pcm"});
    const nimbo::PcmStreamInfo pcm = h.router->speech_pcm_stream_info("voice", "pcm");
    EXPECT_EQ(pcm.content_type, "audio/pcm");
    EXPECT_EQ(pcm.headers.at("X-Sample-Rate"), "24000");
    // "mp3" is a valid format for this model, but only raw PCM gets a stream description.
    EXPECT_TRUE(h.router->speech_pcm_stream_info("voice", "mp3").content_type.empty());
    // Same backend kind, other model type: no PCM description.
    EXPECT_TRUE(h.router->speech_pcm_stream_info("ears", "pcm").content_type.empty());
    EXPECT_TRUE(h.router->speech_formats("absent").empty());
    EXPECT_EQ(h.router->audio_generation_formats("music"), std::vector<std::string>{"wav"});
    EXPECT_TRUE(h.router->audio_generation_formats("voice").empty());
    EXPECT_EQ(h.router->streaming_transcription_query("ears"), "tcp://127.0.0.1:9");
    EXPECT_EQ(h.router->streaming_transcription_query("music"), "");
}

}  // namespace
