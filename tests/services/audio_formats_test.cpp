/*
 * Checks how the audio format of a response is chosen from the request and from what the model can
 * produce. LoadedModel stands in for the router: a test fills its lists, and the resolve functions
 * query it by model name. They return an AudioFormatSelection with the format, content type, extra
 * headers and an error text that is empty on success. apply_to_response then either sets the
 * headers on an HTTP response or turns the error into a 400.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "server/services/audio_formats.h"

using nimbo::AudioFormatSelection;
using nimbo::AudioStreamInfo;
using json = nlohmann::json;

namespace {

// Answers for one loaded model named "m"; every other name is not loaded.
struct LoadedModel : nimbo::IAudioFormatQueries {
    // Left empty, a list means the model names no formats, and the resolvers then accept a known
    // format without complaint.
    std::vector<std::string> formats, stream_formats, generation_formats;
    // One value answers both the speech and the generation query. Left at its default, it lets the
    // built-in content type through.
    AudioStreamInfo info;

    std::vector<std::string> speech_formats(const std::string& model) override {
        return model == "m" ? formats : std::vector<std::string>{};
    }
    std::vector<std::string> speech_stream_formats(const std::string& model) override {
        return model == "m" ? stream_formats : std::vector<std::string>{};
    }
    AudioStreamInfo speech_pcm_stream_info(const std::string& model, const std::string&) override {
        return model == "m" ? info : AudioStreamInfo{};
    }
    std::vector<std::string> audio_generation_formats(const std::string& model) override {
        return model == "m" ? generation_formats : std::vector<std::string>{};
    }
    AudioStreamInfo audio_generation_pcm_stream_info(const std::string& model, const std::string&) override {
        return model == "m" ? info : AudioStreamInfo{};
    }
};

}  // namespace

// Without a usable response_format the default is mp3, or pcm when streaming, and if the model's
// list lacks the default, its first entry is taken: {"opus", "wav"} gives opus. Streaming consults
// stream_formats alone, so mp3 is refused there even though formats has it.
TEST(SpeechFormat, ResolvesFromRequestAndModel) {
    struct Case {
        std::string name;
        std::vector<std::string> formats, stream_formats;
        // Held as JSON so that a row can pass null or a number; both count as no format given.
        json response_format;
        bool stream;
        // A refused request still reports the format that was asked for, but its content type is
        // empty.
        std::string format, content_type, error;
    } cases[] = {
        {"plain default", {"mp3", "wav", "opus", "pcm"}, {}, nullptr, false, "mp3", "audio/mpeg", ""},
        {"stream default pcm",
         {"mp3", "pcm"},
         {"pcm"},
         nullptr,
         true,
         "pcm",
         "audio/l16;rate=24000;endianness=little-endian",
         ""},
        {"stream only wav", {"mp3", "pcm"}, {"wav"}, nullptr, true, "wav", "audio/wav", ""},
        {"default missing from list", {"opus", "wav"}, {}, nullptr, false, "opus", "audio/opus", ""},
        {"not a string is absent", {}, {}, 5, false, "mp3", "audio/mpeg", ""},
        {"unknown", {}, {}, "ogg", false, "ogg", "", "Unsupported audio format requested"},
        {"case-sensitive", {}, {}, "MP3", false, "MP3", "", "Unsupported audio format requested"},
        {"not produced",
         {"wav", "pcm"},
         {},
         "flac",
         false,
         "flac",
         "",
         "response_format 'flac' is not supported by this model (supported: wav, pcm)"},
        {"not streamed",
         {"mp3", "pcm"},
         {"pcm"},
         "mp3",
         true,
         "mp3",
         "",
         "response_format 'mp3' is not supported by this model (supported: pcm)"},
    };
    for (const auto& c : cases) {
        LoadedModel router;
        router.formats = c.formats;
        router.stream_formats = c.stream_formats;
        auto s = nimbo::resolve_speech_format(router, "m", c.response_format, c.stream);
        EXPECT_EQ(s.format, c.format) << c.name;
        EXPECT_EQ(s.content_type, c.content_type) << c.name;
        EXPECT_EQ(s.error, c.error) << c.name;
    }
}

TEST(SpeechFormat, BackendStreamInfoWins) {
    LoadedModel router;
    router.formats = {"pcm"};
    // The rate differs from the 24000 of the built-in pcm type, so the check below can tell which
    // source was used.
    router.info = {"audio/pcm;rate=16000", {{"X-Sample-Rate", "16000"}}};
    auto s = nimbo::resolve_speech_format(router, "m", "pcm", true);
    EXPECT_EQ(s.content_type, "audio/pcm;rate=16000");
    EXPECT_EQ(s.headers, (std::map<std::string, std::string>{{"X-Sample-Rate", "16000"}}));

    httplib::Response res;
    EXPECT_TRUE(s.apply_to_response(res));
    EXPECT_EQ(res.get_header_value("X-Sample-Rate"), "16000");
    // Only the extra headers are applied. The content type stays in the selection, for the caller
    // to pass on with the body.
    EXPECT_FALSE(res.has_header("Content-Type"));

    // A model that is not loaded lists nothing: only the table decides.
    auto other = nimbo::resolve_speech_format(router, "not-loaded", nullptr, false);
    EXPECT_EQ(other.format, "mp3");
    EXPECT_EQ(other.error, "");
}

// Unlike speech, a format missing from the built-in table is no error here: "ogg" is kept as the
// format and labelled audio/wav. The model's own list still refuses: with only wav listed, mp3
// gives an error.
TEST(AudioGenerationFormat, DefaultsToWavAndPassesUnknownFormats) {
    struct Case {
        std::vector<std::string> formats;
        json response_format;
        std::string format, content_type, error;
    } cases[] = {
        {{}, nullptr, "wav", "audio/wav", ""},
        {{}, "ogg", "ogg", "audio/wav", ""},
        {{}, "mp3", "mp3", "audio/mpeg", ""},
        {{"wav"}, "mp3", "mp3", "", "response_format 'mp3' is not supported by this model (supported: wav)"},
    };
    for (const auto& c : cases) {
        LoadedModel router;
        router.generation_formats = c.formats;
        auto s = nimbo::resolve_audio_generation_format(router, "m", c.response_format);
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.content_type, c.content_type);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(AudioFormatSelection, RefusalIsAnOpenAiErrorWithoutCode) {
    AudioFormatSelection s;
    s.error = "Unsupported audio format requested";
    // A header is set next to the error to prove that a refusal applies none of them.
    s.headers = {{"X-Never", "set"}};
    httplib::Response res;
    EXPECT_FALSE(s.apply_to_response(res));
    EXPECT_EQ(res.status, 400);
    // The whole object is compared, so an additional field such as "code" would fail.
    EXPECT_EQ(
        json::parse(res.body),
        json({{"error", {{"message", "Unsupported audio format requested"}, {"type", "invalid_request_error"}}}}));
    EXPECT_FALSE(res.has_header("X-Never"));
    EXPECT_EQ(nimbo::unsupported_response_format_doc.when.front(), '`');
}

TEST(AudioFormats, KnownNames) {
    for (const char* f : {"mp3", "opus", "aac", "flac", "wav", "pcm"})
        EXPECT_TRUE(nimbo::is_known_audio_format(f)) << f;
    // Names are matched with their case, as in the "MP3" row of the speech test.
    EXPECT_FALSE(nimbo::is_known_audio_format("Wav"));
    // Called directly, the check refuses against an empty list and leaves the parentheses empty,
    // whereas the resolvers above give no error when a model lists nothing.
    EXPECT_EQ(nimbo::check_model_audio_format("x", {}),
              "response_format 'x' is not supported by this model (supported: )");
}
