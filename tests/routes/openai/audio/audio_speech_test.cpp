// POST /v1/audio/speech over HTTP against a text-to-speech test backend.

#include <gtest/gtest.h>

#include <filesystem>

#include "routes/openai/media_route_harness.h"
#include "server/utils/http/http_client.h"
#include "tests/support/media_backend.h"
#include "tests/support/scoped_config.h"
#include "tests/support/test_files.h"

using nimbo::ModelType;
using nimbo::testing::body_json;
using nimbo::testing::MediaRouteHarness;
using nlohmann::json;

namespace {

// Sets up a speech model and an embedding model behind the route's HTTP harness. Tests reshape
// what the backend does by editing the script the harness holds for a model, then compare the HTTP
// reply with what that script recorded. googletest builds a new fixture for each test, so an
// edited script doesn't carry over into the next one.
class AudioSpeechRoute : public ::testing::Test {
protected:
    void SetUp() override {
        h.add("kokoro-v1", ModelType::Tts);
        h.add("embed", ModelType::Embedding);
        // Bound by reference, so these settings land in the harness's own script, the one tests
        // later reach through h.script.
        auto& script = *h.script("kokoro-v1");
        script.speech_formats = {"mp3", "wav", "pcm"};
        // Kept apart from speech_formats because streaming has its own, narrower list: mp3 is
        // accepted buffered but refused when streamed.
        script.stream_formats = {"pcm"};
        // The content type and headers that a streamed reply is expected to carry through to the
        // client.
        script.pcm_info = {"audio/pcm", {{"X-MOSS-Sample-Rate", "24000"}, {"X-MOSS-Channels", "1"}}};
    }
    json speech(json extra = json::object()) {
        json body = {{"model", "kokoro-v1"}, {"input", "Nimbari can speak!"}};
        // A merge patch replaces keys that are already there and adds the rest, so {"model":
        // "embed"} swaps the model while the input stays. A null value would remove its key.
        body.merge_patch(extra);
        return body;
    }

    MediaRouteHarness h;
};

TEST_F(AudioSpeechRoute, BufferedSpeechIsOneBodyInTheChosenContainer) {
    // With no extra fields the backend is still asked for mp3, so the first row pins the default
    // format. The second shows that an explicit "stream": false stays buffered.
    struct Case {
        json extra;
        std::string format;
        std::string content_type;
    } cases[] = {
        {json::object(), "mp3", "audio/mpeg"},
        {{{"response_format", "wav"}, {"stream", false}}, "wav", "audio/wav"},
    };
    for (const auto& c : cases) {
        auto result = h.post_json("/v1/audio/speech", speech(c.extra));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->body, "RIFF-audio-bytes");
        EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
        // The length of "RIFF-audio-bytes": 4 + 1 + 5 + 1 + 5 = 16. A buffered reply states its
        // size, where a streamed one must not.
        EXPECT_EQ(result->get_header_value("Content-Length"), "16");
        EXPECT_EQ(h.script("kokoro-v1")->last_request()["response_format"], c.format) << c.extra;
    }
}

TEST_F(AudioSpeechRoute, EitherStreamFieldStreamsPcmAsTheBackendProducesIt) {
    // Spaces out the backend's pieces, so the reply is relayed while audio is still being
    // produced.
    h.script("kokoro-v1")->chunk_pause = std::chrono::milliseconds(20);
    // The last row sets the two fields against each other: stream_format "audio" streams even when
    // stream is false.
    for (const json& extra : {json{{"stream", true}}, json{{"stream_format", "audio"}},
                              json{{"stream", false}, {"stream_format", "audio"}}}) {
        auto result = h.post_json("/api/v1/audio/speech", speech(extra));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->body, "RIFF-audio-bytes") << extra;
        EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked") << extra;
        EXPECT_FALSE(result->has_header("Content-Length"));
        EXPECT_EQ(result->get_header_value("Content-Type"), "audio/pcm");
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(result->get_header_value("X-MOSS-Sample-Rate"), "24000");
        // None of the requests names a format, so pcm here is the default for streaming, in place
        // of the buffered mp3.
        EXPECT_EQ(h.script("kokoro-v1")->last_request()["response_format"], "pcm");
    }
}

TEST_F(AudioSpeechRoute, AnEmptyVoiceReachesTheBackendAsNoVoice) {
    ASSERT_EQ(h.post_json("/v1/audio/speech", speech({{"voice", ""}}))->status, 200);
    // The key has to be absent altogether; an empty string passed on would fail this check.
    EXPECT_FALSE(h.script("kokoro-v1")->last_request().contains("voice"));
    ASSERT_EQ(h.post_json("/v1/audio/speech", speech({{"voice", "af_sky"}, {"speed", 1.25}}))->status, 200);
    const json sent = h.script("kokoro-v1")->last_request();
    EXPECT_EQ(sent["voice"], "af_sky");
    // 1.25 has an exact binary form, so comparing for equality is sound after the trip through
    // JSON.
    EXPECT_EQ(sent["speed"], 1.25);
    EXPECT_EQ(sent["input"], "Nimbari can speak!");
}

TEST_F(AudioSpeechRoute, AModelThatIsNotTextToSpeechIsRefusedBeforeItLoads) {
    auto result = h.post_json("/v1/audio/speech", speech({{"model", "embed"}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_json(result), json::parse(R"({"error": {"code": "model_not_applicable",
        "message": "Model 'embed' is not a text-to-speech model", "type": "invalid_request_error"}})"));
    // The load count shows that the refusal came from what is known about the model's type,
    // without starting its backend.
    EXPECT_EQ(h.script("embed")->loads, 0);
}

TEST_F(AudioSpeechRoute, FormatsTheBackendCannotProduceAreRefusedBeforeSynthesis) {
    // Replaces only the buffered list; stream_formats still holds pcm from SetUp. That is why the
    // two messages below name different supported formats.
    h.script("kokoro-v1")->speech_formats = {"mp3", "wav"};
    struct Case {
        json extra;
        std::string message;
    } cases[] = {
        {{{"response_format", "opus"}}, "response_format 'opus' is not supported by this model (supported: mp3, wav)"},
        {{{"response_format", "mp3"}, {"stream", true}},
         "response_format 'mp3' is not supported by this model (supported: pcm)"},
    };
    for (const auto& c : cases) {
        auto result = h.post_json("/v1/audio/speech", speech(c.extra));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        // Compares the whole object, so this refusal must have no "code" member, unlike the one
        // for a model of the wrong type.
        EXPECT_EQ(body_json(result), json({{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}}));
    }
    // Must come before the successful request below, which does reach the backend.
    EXPECT_EQ(h.script("kokoro-v1")->calls, 0);
    // Not streamed, mp3 is one the backend encodes.
    EXPECT_EQ(h.post_json("/v1/audio/speech", speech({{"response_format", "mp3"}}))->status, 200);
}

// The first row is written out by hand because speech() would fill in the input it needs to lack.
// "ogg" gets the code invalid_argument, whereas "opus" in the test above passes that check and is
// refused for what the model supports.
TEST_F(AudioSpeechRoute, RefusalsOfTheFrameworkAndTheLoader) {
    struct Case {
        json body;
        int status;
        std::string code;
    } cases[] = {
        {{{"model", "kokoro-v1"}}, 400, "missing_argument"},
        {speech({{"response_format", "ogg"}}), 400, "invalid_argument"},
        {speech({{"stream_format", "sse"}}), 400, "invalid_argument"},
        {speech({{"model", "no-such-model"}}), 404, "model_not_found"},
    };
    for (const auto& c : cases) {
        auto result = h.post_json("/v1/audio/speech", c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.body;
        EXPECT_EQ(body_json(result)["error"]["code"], c.code) << result->body;
    }
}

TEST_F(AudioSpeechRoute, ABackendThatProducesNothingIsABadGateway) {
    // No chunks and no failure message either: an empty result counts as an error of its own and
    // not as a 200 with an empty body.
    h.script("kokoro-v1")->audio_chunks = {};
    auto result = h.post_json("/v1/audio/speech", speech());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 502);
    EXPECT_EQ(body_json(result)["error"]["type"], "backend_error");
}

// The same failure shows up in two ways. Buffered, it sets the status to 500 with type
// internal_error; streamed, the status stays 200 and the error travels in the body with type
// backend_error.
TEST_F(AudioSpeechRoute, ASynthesisFailureIsA500OrEndsTheStreamWithOneErrorEvent) {
    h.script("kokoro-v1")->speech_failure = "voice not found";
    auto buffered = h.post_json("/v1/audio/speech", speech());
    ASSERT_TRUE(buffered);
    EXPECT_EQ(buffered->status, 500);
    EXPECT_EQ(body_json(buffered),
              json::parse(R"({"error": {"message": "voice not found", "type": "internal_error"}})"));

    auto streamed = h.post_json("/v1/audio/speech", speech({{"stream", true}}));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    // Equality on the full body rules out audio before the event and anything after it.
    EXPECT_EQ(streamed->body, "data: {\"error\":{\"message\":\"voice not found\",\"type\":\"backend_error\"}}\n\n");

    // Clearing the message makes the same script succeed again, which shows that a failed stream
    // leaves the model usable.
    h.script("kokoro-v1")->speech_failure.clear();
    EXPECT_EQ(h.post_json("/v1/audio/speech", speech({{"stream", true}}))->body, "RIFF-audio-bytes");
}

// OpenMOSS's real server on the moss-tts stand-in, through the route.
class OpenMossSpeechRoute : public ::testing::Test {
protected:
    // Registers the model as already downloaded, with both resolved paths pointing at small files
    // in the temporary directory, so nothing has to be fetched.
    void SetUp() override {
        nimbo::testing::write_file(dir_ / "model.gguf", "speech");
        nimbo::testing::write_file(dir_ / "voicegen.gguf", "voices");
        nimbo::ModelInfo model{.name = "moss", .recipe = "openmoss", .downloaded = true, .type = ModelType::Tts};
        model.checkpoints["main"] = "org/moss:model.gguf";
        model.resolved_paths["main"] = (dir_ / "model.gguf").string();
        model.resolved_paths["voicegen"] = (dir_ / "voicegen.gguf").string();
        // The rate and channel count given here as numbers come back as the strings "24000" and
        // "1" in the streamed reply's headers.
        model.recipe_options = nimbo::models::RecipeOptions(
            "openmoss", {{"openmoss_backend", "vulkan"}, {"pcm_sample_rate", 24000}, {"pcm_channels", 1}});
        h.catalog.add(std::move(model));
    }

    nimbo::testing::ScopedTempDir dir_;
    // Declared before bin_, whose initializer asks it for the program path. Members are destroyed
    // in reverse order, so the harness goes first, while the environment variable, the backend and
    // the files still exist.
    nimbo::testing::MediaBackend media_;
    nimbo::testing::ScopedEnv bin_{"NIMBARI_OPENMOSS_VULKAN_BIN", media_.moss_tts_program().string()};
    nimbo::testing::ScopedConfig offline_{nimbo::testing::with_defaults({{"offline", true}})};
    MediaRouteHarness h;
};

TEST_F(OpenMossSpeechRoute, SpeechInADesignedVoiceAndStreamedPcmWithTheModelsHeaders) {
    auto wav = h.post_json("/v1/audio/speech", {{"model", "moss"},
                                                {"input", "hello"},
                                                {"response_format", "wav"},
                                                {"voice_design_description", "calm and low"}});
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->status, 200) << wav->body;
    EXPECT_EQ(wav->get_header_value("Content-Type"), "audio/wav");
    EXPECT_TRUE(wav->body.starts_with("RIFF"));
    // Takes the latest recorded request, so it has to be read before the pcm request below adds
    // another.
    const json forwarded = media_.requests("moss-tts").back()["json"];
    // The description is turned into reference audio before the speech request goes out, so the
    // child receives the audio and not the text.
    EXPECT_TRUE(forwarded.contains("reference_wav_b64"));
    EXPECT_FALSE(forwarded.contains("voice_design_description"));

    auto pcm = h.post_json("/v1/audio/speech", {{"model", "moss"}, {"input", "hello"}, {"stream_format", "audio"}});
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 200) << pcm->body;
    EXPECT_EQ(pcm->get_header_value("Content-Type"), "audio/pcm");
    EXPECT_EQ(pcm->get_header_value("X-MOSS-Sample-Rate"), "24000");
    EXPECT_EQ(pcm->get_header_value("X-MOSS-Channels"), "1");
    EXPECT_FALSE(pcm->body.empty());
    // Streamed pcm is bare samples, without the RIFF header that opens the wav reply.
    EXPECT_FALSE(pcm->body.starts_with("RIFF"));
    EXPECT_EQ(media_.requests("moss-tts").back()["json"]["stream"], true);
}

TEST_F(OpenMossSpeechRoute, AClientThatLeavesStopsTheChildSendingSpeech) {
    // Loads the model and completes one request before the fault is set, so the delay applies only
    // to the stream that gets cut off.
    ASSERT_EQ(h.post_json("/v1/audio/speech", {{"model", "moss"}, {"input", "warm up"}})->status, 200);
    media_.set_faults({{{"service", "moss-tts"}, {"path", "/v1/audio/speech"}, {"chunk_delay", 0.2}}});
    size_t received = 0;
    const json body = {{"model", "moss"}, {"input", "a long sentence to speak slowly"}, {"stream_format", "audio"}};
    // Uses the streaming client directly, because the test needs a callback that can drop the
    // connection midway.
    nimbo::utils::HttpClient::post_stream("http://127.0.0.1:" + std::to_string(h.serving->port()) + "/v1/audio/speech",
                                          body.dump(),
                                          [&](const char*, size_t size) {
                                              received += size;
                                              return false;  // gone after the first piece
                                          },
                                          {.policy = nimbo::utils::PlainHttpOnly});
    // Makes sure the client left during the audio and not before any had arrived.
    EXPECT_GT(received, 0u);
    bool aborted = false;
    // The abort is recorded some time after the client has gone, so poll for it: up to 100 tries
    // 50 ms apart, about 5 seconds, ending as soon as one appears.
    for (int i = 0; i < 100 && !aborted; ++i) {
        aborted = !media_.aborts("moss-tts").empty();
        if (!aborted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(aborted) << "the child went on sending";
}

}  // namespace
