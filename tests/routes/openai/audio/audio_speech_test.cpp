// POST /v1/audio/speech over HTTP against a text-to-speech test backend.

#include <gtest/gtest.h>

#include "routes/openai/media_route_harness.h"

using nimbo::ModelType;
using nimbo::testing::body_json;
using nimbo::testing::MediaRouteHarness;
using nlohmann::json;

namespace {

class AudioSpeechRoute : public ::testing::Test {
protected:
    void SetUp() override {
        h.add("kokoro-v1", ModelType::Tts);
        h.add("embed", ModelType::Embedding);
        auto& script = *h.script("kokoro-v1");
        script.speech_formats = {"mp3", "wav", "pcm"};
        script.stream_formats = {"pcm"};
        script.pcm_info = {"audio/pcm", {{"X-MOSS-Sample-Rate", "24000"}, {"X-MOSS-Channels", "1"}}};
    }
    json speech(json extra = json::object()) {
        json body = {{"model", "kokoro-v1"}, {"input", "Nimbari can speak!"}};
        body.merge_patch(extra);
        return body;
    }

    MediaRouteHarness h;
};

TEST_F(AudioSpeechRoute, BufferedSpeechIsOneBodyInTheChosenContainer) {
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
        EXPECT_EQ(result->get_header_value("Content-Length"), "16");
        EXPECT_EQ(h.script("kokoro-v1")->last_request()["response_format"], c.format) << c.extra;
    }
}

TEST_F(AudioSpeechRoute, EitherStreamFieldStreamsPcmAsTheBackendProducesIt) {
    h.script("kokoro-v1")->chunk_pause = std::chrono::milliseconds(20);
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
        EXPECT_EQ(h.script("kokoro-v1")->last_request()["response_format"], "pcm");
    }
}

TEST_F(AudioSpeechRoute, AnEmptyVoiceReachesTheBackendAsNoVoice) {
    ASSERT_EQ(h.post_json("/v1/audio/speech", speech({{"voice", ""}}))->status, 200);
    EXPECT_FALSE(h.script("kokoro-v1")->last_request().contains("voice"));
    ASSERT_EQ(h.post_json("/v1/audio/speech", speech({{"voice", "af_sky"}, {"speed", 1.25}}))->status, 200);
    const json sent = h.script("kokoro-v1")->last_request();
    EXPECT_EQ(sent["voice"], "af_sky");
    EXPECT_EQ(sent["speed"], 1.25);
    EXPECT_EQ(sent["input"], "Nimbari can speak!");
}

TEST_F(AudioSpeechRoute, AModelThatIsNotTextToSpeechIsRefusedBeforeItLoads) {
    auto result = h.post_json("/v1/audio/speech", speech({{"model", "embed"}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_json(result), json::parse(R"({"error": {"code": "model_not_applicable",
        "message": "Model 'embed' is not a text-to-speech model", "type": "invalid_request_error"}})"));
    EXPECT_EQ(h.script("embed")->loads, 0);
}

TEST_F(AudioSpeechRoute, FormatsTheBackendCannotProduceAreRefusedBeforeSynthesis) {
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
        EXPECT_EQ(body_json(result), json({{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}}));
    }
    EXPECT_EQ(h.script("kokoro-v1")->calls, 0);
    // Not streamed, mp3 is one the backend encodes.
    EXPECT_EQ(h.post_json("/v1/audio/speech", speech({{"response_format", "mp3"}}))->status, 200);
}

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
    h.script("kokoro-v1")->audio_chunks = {};
    auto result = h.post_json("/v1/audio/speech", speech());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 502);
    EXPECT_EQ(body_json(result)["error"]["type"], "backend_error");
}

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
    EXPECT_EQ(streamed->body, "data: {\"error\":{\"message\":\"voice not found\",\"type\":\"backend_error\"}}\n\n");

    h.script("kokoro-v1")->speech_failure.clear();
    EXPECT_EQ(h.post_json("/v1/audio/speech", speech({{"stream", true}}))->body, "RIFF-audio-bytes");
}

}  // namespace
