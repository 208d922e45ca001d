// POST /v1/audio/transcriptions over HTTP against a speech-to-text test backend.

#include <gtest/gtest.h>

#include "routes/openai/media_route_harness.h"
#include "server/utils/json/json_file.h"

using nimbo::ModelType;
using nimbo::testing::body_json;
using nimbo::testing::MediaRouteHarness;
using nlohmann::json;

namespace {

// A WAV head followed by bytes that are not UTF-8.
const std::string kAudio = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + "\xff\xfe\x80\x00";

// Each test gets a fresh harness from GoogleTest, so scripts, load counts and the catalog never
// carry over. transcribe() sends the form over HTTP, and the test then reads what the backend
// received through script(), looked up by model name.
class AudioTranscriptionsRoute : public ::testing::Test {
protected:
    // The name must match the one transcribe() sends and the tests give to script(). script()
    // makes a new entry for a name it has not seen, so a misspelling would show untouched counters
    // rather than an error.
    void SetUp() override { h.add("Whisper-Tiny", ModelType::Transcription); }

    // The extras follow the two fixed fields, so a test can add fields but not drop the file or
    // the model. The case without a file posts its own form instead.
    httplib::Result transcribe(httplib::MultipartFormDataItems extra = {}) {
        httplib::MultipartFormDataItems items = {{"file", kAudio, "speech.wav", "audio/wav"},
                                                 {"model", "Whisper-Tiny", "", ""}};
        items.insert(items.end(), extra.begin(), extra.end());
        return h.post_form("/v1/audio/transcriptions", items);
    }

    MediaRouteHarness h;
};

TEST_F(AudioTranscriptionsRoute, TheUploadReachesTheBackendIntactBesideTheFormFields) {
    auto result = transcribe({{"temperature", "0.2", "", ""}, {"language", "en", "", ""}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(body_json(result), json({{"text", "hello world"}}));

    // This is a const copy, and operator[] on a const object requires the key to exist, so a
    // member that may be absent needs contains() first.
    const json sent = h.script("Whisper-Tiny")->last_request();
    // The bytes unchanged, as a JSON binary the backend sends from where it lies.
    ASSERT_TRUE(sent["file_data"].is_binary()) << sent["file_data"].type_name();
    // get_binary() throws for any other type; the assertion above ends the test before that.
    const json::binary_t& bytes = sent["file_data"].get_binary();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kAudio);
    EXPECT_EQ(sent["filename"], "speech.wav");
    // The form carries the text "0.2". A JSON string never equals a number, so this also proves
    // the conversion.
    EXPECT_EQ(sent["temperature"], 0.2);
    EXPECT_EQ(sent["language"], "en");
    EXPECT_EQ(sent["model"], "Whisper-Tiny");
    // dump() throws on a string that is not valid UTF-8 but writes binary values as numbers, so
    // this fails if the raw audio ends up in a string member.
    EXPECT_NO_THROW(sent.dump());
}

// The answer is plain text only when the format is a plain one and the reply holds a string under
// "text". An srt reply with no text, or with the number 5 there, goes out as the backend's whole
// JSON, and verbose_json stays JSON even with a text.
TEST_F(AudioTranscriptionsRoute, PlainTextFormatsAnswerWithTheTextAlone) {
    struct Case {
        std::string format;
        json reply;
        std::string content_type;
        // Compared as raw text, so the JSON rows also fix the key order: nlohmann::json sorts
        // keys, which puts "segments" before "text" although the reply names them the other way
        // round.
        std::string body;
    } cases[] = {
        {"text", {{"text", "hello world"}}, "text/plain", "hello world"},
        {"vtt",
         {{"text", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello"}},
         "text/plain",
         "WEBVTT\n\n00:00.000 --> 00:01.000\nhello"},
        {"srt", {{"segments", json::array()}}, "application/json", R"({"segments":[]})"},
        {"srt", {{"text", 5}}, "application/json", R"({"text":5})"},
        {"verbose_json",
         {{"text", "hi"}, {"segments", json::array()}},
         "application/json",
         R"({"segments":[],"text":"hi"})"},
    };
    for (const auto& c : cases) {
        // The harness gives this same shared script to the backend server it creates, so a reply
        // set here also reaches a model that an earlier row loaded.
        h.script("Whisper-Tiny")->transcription_reply = c.reply;
        auto result = transcribe({{"response_format", c.format, "", ""}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << c.format;
        EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type) << c.format;
        EXPECT_EQ(result->body, c.body) << c.format;
    }
}

// A status_code in the error wins (422). Without one the type decides: unsupported_operation gives
// 400 and backend_error gives 500. The error object reaches the client unchanged, status_code
// included.
TEST_F(AudioTranscriptionsRoute, BackendErrorsKeepTheStatusTheyName) {
    struct Case {
        json error;
        int status;
    } cases[] = {
        {{{"message", "too long"}, {"type", "backend_error"}, {"status_code", 422}}, 422},
        {{{"message", "no"}, {"type", "unsupported_operation"}}, 400},
        {{{"message", "crashed"}, {"type", "backend_error"}}, 500},
    };
    for (const auto& c : cases) {
        h.script("Whisper-Tiny")->transcription_reply = {{"error", c.error}};
        auto result = transcribe();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.error;
        EXPECT_EQ(body_json(result), json({{"error", c.error}}));
    }
}

TEST_F(AudioTranscriptionsRoute, FormRefusalsComeBeforeTheModelLoads) {
    struct Case {
        const char* what;
        // A callable, because the rows need different helpers: a JSON post, a form without a file,
        // or the full form with one bad field.
        std::function<httplib::Result()> send;
        // Only the start of the message, since the list of formats after "expected one of" is not
        // fixed here.
        std::string message;
    } cases[] = {
        {"a JSON body",
         [&] {
             return h.post_json("/v1/audio/transcriptions", {{"model", "Whisper-Tiny"}});
         },
         "Request must be multipart/form-data"},
        {"no file",
         [&] {
             return h.post_form("/v1/audio/transcriptions", {{"model", "Whisper-Tiny", "", ""}});
         },
         "Missing required argument 'file'"},
        {"a temperature that is no number",
         [&] {
             return transcribe({{"temperature", "warm", "", ""}});
         },
         "Invalid value for 'temperature': expected number"},
        {"an unknown format",
         [&] {
             return transcribe({{"response_format", "doc", "", ""}});
         },
         "Invalid value for 'response_format': expected one of"},
    };
    for (const auto& c : cases) {
        auto result = c.send();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, 400) << c.what;
        const std::string message = body_json(result)["error"]["message"];
        // rfind with position 0 can match only at the very start, so the result is 0 for a prefix
        // and npos otherwise.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
    }
    // Checked once after all the rows, so a load caused by any one of them fails the test.
    EXPECT_EQ(h.script("Whisper-Tiny")->loads, 0);
}

// No server or model is needed: the routes are registered with an empty context and only their
// descriptions are read.
TEST(AudioRouteRecords, TranscriptionsThenSpeechWithTheirDocumentedErrors) {
    nimbo::RouteRegistry registry;
    nimbo::ServerContext ctx;
    nimbo::register_openai_audio_routes(registry, &ctx);
    const auto routes = registry.describe_all();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0]["id"], "openai.audio_transcriptions");
    EXPECT_EQ(routes[0]["request_format"], "Form");
    EXPECT_EQ(routes[0]["errors"].size(), 14u);
    // The position counts too: the same error stands at index 3 here and at index 4 for speech.
    EXPECT_EQ(routes[0]["errors"][3]["code"], "model_not_applicable");
    EXPECT_EQ(routes[0]["args"][0]["schema"],
              nlohmann::ordered_json::parse(R"({"format": "binary", "type": "string"})"));
    EXPECT_EQ(routes[1]["id"], "openai.audio_speech");
    EXPECT_EQ(routes[1]["errors"].size(), 14u);
    EXPECT_EQ(routes[1]["errors"][4]["code"], "model_not_applicable");
    EXPECT_EQ(routes[1]["responses"][1]["format"], "BinaryStream");
}

}  // namespace
