// The whisper.cpp server on the real whisper-server with the tests' tiny
// random-weight model: its transcripts are noise, so the tests check the
// shape of each answer format and the errors, never the words.

#include "server/backends/speech/whispercpp_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "server/recipes/model_info.h"
#include "server/utils/json/json_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/whisper_model.h"

namespace nimbo::backends {
namespace {

using nlohmann::json;
using testing::ScopedConfig;
using testing::ScopedTempDir;

// One second of a quiet 16 kHz tone as a WAV.
std::string tone_wav() {
    std::string samples;
    for (int i = 0; i < 16000; ++i) {
        // Twenty samples up and twenty down make a period of 40, so 16000 samples a second give a
        // 400 Hz square wave.
        const int16_t value = static_cast<int16_t>((i % 40 < 20) ? 800 : -800);
        samples.append(reinterpret_cast<const char*>(&value), 2);
    }
    // These copy the number in the host's byte order. WAV fields are little-endian, so the bytes
    // come out right on a little-endian machine.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts what follows it: 36 header bytes plus 32000 of samples, 32036. The byte
    // rate is 16000 samples of 2 bytes, 32000.
    return "RIFF" + u32(36 + samples.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) +
           u16(2) + u16(16) + "data" + u32(samples.size()) + samples;
}

// One server is loaded for the whole suite and carries over from test to test, so each test must
// leave it able to answer.
class WhisperCppServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The pointers then stay null: SetUp skips each test before it can use server_, and
        // deleting null at teardown does nothing.
        if (!testing::whisper_server_missing().empty()) return;
        dir_ = new ScopedTempDir();
        model_ = new ModelInfo{.name = "tiny-whisper"};
        model_->checkpoints["main"] = (*dir_ / "ggml-tiny.bin").string();
        // A checkpoint entry alone is not enough: without the resolved path, load refuses the
        // model as having no file.
        model_->resolved_paths["main"] = model_->checkpoints["main"];
        testing::write_tiny_whisper_model(model_->checkpoints["main"]);
        // Set before the server loads, so that the cpu backend finds the configured binary, and
        // kept until the server is gone.
        config_ = new ScopedConfig(json{{"whispercpp", {{"cpu_bin", testing::whisper_server_path()}}}});
        server_ = new WhisperCppServer("info", nullptr, nullptr);
        server_->load("tiny-whisper", *model_,
                      models::RecipeOptions("whispercpp", {{"whispercpp_backend", "cpu"}, {"whispercpp_args", "-t 1"}}),
                      false);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the server goes while its configuration and the model file
        // are still there.
        delete server_;
        delete config_;
        delete model_;
        delete dir_;
    }
    void SetUp() override {
        if (const std::string why = testing::whisper_server_missing(); !why.empty()) GTEST_SKIP() << why;
    }

    static json transcribe(const std::string& format, const std::string& bytes = tone_wav()) {
        return server_->audio_transcriptions(
            {{"file_data", utils::base64_encode(bytes)}, {"filename", "clip.wav"}, {"response_format", format}},
            CallRecord::none());
    }

    static inline ScopedTempDir* dir_ = nullptr;
    static inline ModelInfo* model_ = nullptr;
    static inline ScopedConfig* config_ = nullptr;
    static inline WhisperCppServer* server_ = nullptr;
};

TEST_F(WhisperCppServerTest, EveryResponseFormatHasItsShape) {
    const json plain = transcribe("json");
    ASSERT_TRUE(plain.contains("text")) << plain.dump();
    EXPECT_TRUE(plain["text"].is_string());

    const json verbose = transcribe("verbose_json");
    ASSERT_TRUE(verbose.contains("segments")) << verbose.dump();
    EXPECT_TRUE(verbose["segments"].is_array());
    EXPECT_TRUE(verbose["text"].is_string());
    EXPECT_EQ(verbose["language"], "english");

    // The subtitle and text formats are not JSON: they come back whole in "text".
    for (const char* format : {"text", "srt", "vtt"}) {
        const json answer = transcribe(format);
        ASSERT_TRUE(answer.contains("text") && answer["text"].is_string()) << format << ": " << answer.dump();
        EXPECT_EQ(answer.size(), 1u);
    }
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(transcribe("vtt")["text"].get<std::string>().rfind("WEBVTT", 0), 0u);
}

TEST_F(WhisperCppServerTest, AFileThatIsNotAudioIsTheChildsRefusal) {
    // The name clip.wav still claims audio, so the refusal comes from the bytes. It returns as an
    // error object, not an exception, with the child's 400 kept as the status.
    const json answer = transcribe("json", "this is a text file, not audio");
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["type"], "audio_processing_error");
    EXPECT_EQ(answer["error"]["status_code"], 400);
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(
                  "Transcription failed: whisper-server returned status 400: ", 0),
              0u)
        << answer.dump();
}

TEST_F(WhisperCppServerTest, ConcurrentTranscriptionsReachTheChildOneAfterAnother) {
    json answers[3];
    std::vector<std::thread> threads;
    // Each thread writes its own array element, and the answers are read after the joins, so the
    // test itself needs no lock.
    for (json& answer : answers) threads.emplace_back([&answer] { answer = transcribe("json"); });
    for (std::thread& thread : threads) thread.join();
    for (const json& answer : answers) EXPECT_TRUE(answer.contains("text")) << answer.dump();
}

TEST(WhisperCppServerLoad, RefusesReservedArgumentsAndModelsWithoutAFile) {
    if (const std::string why = testing::whisper_server_missing(); !why.empty()) GTEST_SKIP() << why;
    ScopedConfig config(json{{"whispercpp", {{"cpu_bin", testing::whisper_server_path()}}}});
    WhisperCppServer server("info", nullptr, nullptr);
    ModelInfo model{.name = "m"};
    // The checkpoint is named but has no resolved path, and load reports it by that name.
    model.checkpoints["main"] = "ggerganov/whisper.cpp:ggml-tiny.bin";
    const models::RecipeOptions cpu("whispercpp", {{"whispercpp_backend", "cpu"}});
    try {
        server.load("m", model, cpu, false);
        ADD_FAILURE() << "loaded without a file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model file not found for checkpoint: ggerganov/whisper.cpp:ggml-tiny.bin");
    }
    // The path is filled in but names no file, yet the error expected is the one about --port: the
    // arguments are refused before a missing file is reported.
    model.resolved_paths["main"] = "/nonexistent/ggml-tiny.bin";
    try {
        server.load(
            "m", model,
            models::RecipeOptions("whispercpp", {{"whispercpp_backend", "cpu"}, {"whispercpp_args", "--port 1"}}),
            false);
        ADD_FAILURE() << "loaded with --port";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid custom whisper-server arguments:\nArgument '--port'", 0), 0u)
            << e.what();
    }
    EXPECT_FALSE(server.is_alive());
}

TEST(WhisperCppServerLoad, TheNpuCacheStepOnlyLogsWhenThereIsNone) {
    // No skip here: this step needs no whisper-server, and the model names no cache.
    WhisperCppServer server("info", nullptr, nullptr);
    testing::LogCapture log;
    server.download_npu_compiled_cache("/m/ggml-base.bin", ModelInfo{.name = "m"}, false);
    EXPECT_TRUE(log.contains("No NPU compiled cache available for this model"));
}

}  // namespace
}  // namespace nimbo::backends
