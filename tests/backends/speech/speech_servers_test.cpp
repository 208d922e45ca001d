// The Moonshine and Kokoro servers against the speech stand-in
// (tests/support/media_backend.py), which answers as moonshine-server and koko
// and records how it was started and what it was sent; and the request
// shaping they share with the whisper.cpp server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/speech/audio_upload.h"
#include "server/backends/speech/kokoro_server.h"
#include "server/backends/speech/moonshine_server.h"
#include "server/backends/speech/whispercpp_server.h"
#include "server/utils/json/json_file.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/event_sink.h"
#include "tests/support/media_backend.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MediaBackend;
using testing::ScopedConfig;
using testing::ScopedTempDir;

// A 16 kHz mono 16-bit WAV of `samples` zero samples.
std::string wav_of(uint32_t samples) {
    // Copies the integer's bytes in host order. WAV fields are little-endian, so the header is
    // right only on a little-endian machine.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus two bytes per
    // sample. For 10 samples it is 56, the data size is 20 and the whole string is 64 bytes long.
    // The byte rate of 32000 is 16000 samples times 2 bytes; change one of these fields and the
    // others must follow.
    return "RIFF" + u32(36 + samples * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) +
           u16(16) + "data" + u32(samples * 2) + std::string(samples * 2, '\0');
}

// Takes `extra` by value, so a caller's object stays untouched while the audio is added to the
// copy. A "file_data" key already in `extra` is overwritten.
json upload(const std::string& bytes, json extra = json::object()) {
    extra["file_data"] = utils::base64_encode(bytes);
    return extra;
}

TEST(SpeechUpload, ContentTypeFollowsTheLastComponentsExtensionExactly) {
    // The edge cases are the ones that fall back to audio/wav: matching is case-sensitive (MP3), a
    // leading dot starts a name rather than an extension (.mp3), and a dot in a directory name
    // does not count (dir.mp3/clip). With several dots the last one decides, so x.tar.mp3 is
    // audio/mpeg.
    const std::pair<const char*, const char*> cases[] = {{"clip.mp3", "audio/mpeg"},
                                                         {"clip.MP3", "audio/wav"},
                                                         {"clip.wav", "audio/wav"},
                                                         {"a.m4a", "audio/mp4"},
                                                         {"a.ogg", "audio/ogg"},
                                                         {"a.flac", "audio/flac"},
                                                         {"a.webm", "audio/webm"},
                                                         {"noextension", "audio/wav"},
                                                         {".mp3", "audio/wav"},
                                                         {"dir.mp3/clip", "audio/wav"},
                                                         {"dir/sub/clip.ogg", "audio/ogg"},
                                                         {"x.tar.mp3", "audio/mpeg"}};
    for (const auto& [name, type] : cases) EXPECT_EQ(speech::audio_content_type(name), type) << name;
    EXPECT_EQ(speech::upload_file_name("dir/sub/clip.ogg"), "clip.ogg");
    // A backslash separates directories as well, even on a host whose own paths use only the
    // forward slash.
    EXPECT_EQ(speech::upload_file_name("C:\\clips\\clip.wav"), "clip.wav");
    // The literal is split after \x01 because b is a hex digit and would otherwise be read as part
    // of the escape. Each control byte becomes one underscore: \x01 gives the first, \x7f and the
    // tab give the pair before c.
    EXPECT_EQ(speech::upload_file_name("dir/a\x01"
                                       "b\x7f\tc.wav"),
              "a_b__c.wav");
    EXPECT_EQ(speech::audio_file_name(json::object()), "audio.wav");
    std::string decoded;
    // A missing "file_data" and a request that is no object at all end in the same exception type,
    // so callers need just one handler for both.
    EXPECT_THROW(speech::audio_bytes(json::object(), decoded), std::runtime_error);
    EXPECT_THROW(speech::audio_bytes(json::array(), decoded), std::runtime_error);
    EXPECT_EQ(speech::audio_bytes(upload("\x01\xff"), decoded), "\x01\xff");
}

TEST(SpeechRelease, AssetsNameTheVersionAndTheBackend) {
    EXPECT_EQ(whispercpp_release_asset("cpu", "v1.9.1").asset_name, "whisper-v1.9.1-linux-cpu-x64.zip");
    EXPECT_EQ(whispercpp_release_asset("vulkan", "v1").asset_name, "whisper-v1-linux-vulkan-x64.zip");
    // The backend name alone picks the platform, the architecture and the archive type, whatever
    // the host is: npu names a Windows zip, metal an arm64 tar.gz for darwin.
    EXPECT_EQ(whispercpp_release_asset("npu", "v1").asset_name, "whisper-v1-windows-npu-x64.zip");
    EXPECT_EQ(whispercpp_release_asset("metal", "v1").asset_name, "whisper-v1-darwin-metal-arm64.tar.gz");
    EXPECT_EQ(whispercpp_release_asset("cpu", "v1").repository, "nimbari/whisper.cpp");
    // Written as try and catch because the text matters as well as the type. ADD_FAILURE covers
    // the case where nothing is thrown, which would otherwise pass unnoticed.
    try {
        whispercpp_release_asset("cuda", "v1");
        ADD_FAILURE() << "cuda named an asset";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[WhisperServer] Unknown whisper backend: cuda");
    }
    // The Moonshine name carries the version and ignores the backend, while the Kokoro name
    // carries no version: v9 appears nowhere in it.
    EXPECT_EQ(moonshine_release_asset("anything", "v2").asset_name, "moonshine-server-v2-linux-x64.zip");
    EXPECT_EQ(kokoro_release_asset("cpu", "v9").asset_name, "kokoros-linux-x86_64.tar.gz");
    // Two different outcomes: metal is accepted but yields an empty asset name, whereas vulkan
    // throws. Code that uses the result has to handle the empty name itself.
    EXPECT_EQ(kokoro_release_asset("metal", "v9").asset_name, "");
    EXPECT_THROW(kokoro_release_asset("vulkan", "v9"), std::runtime_error);
}

// The backend installer fetches each recipe's pinned release asset and finds its program in it.
TEST(SpeechInstall, EachRecipeInstallsItsPinnedReleaseAndFindsItsProgram) {
    testing::InstallHost host;
    host.configure(json::object());
    BackendManager manager;
    struct Release {
        const char* recipe;
        const char* repository;
        std::string asset;
        std::string program;
    };
    // The tag is read from the manager, but the whisper and moonshine asset names spell out their
    // versions. Changing a pinned version therefore means changing the name here too, or the
    // archive is registered under a name the installer does not ask for.
    const Release releases[] = {
        {"whispercpp", "nimbari/whisper.cpp", "whisper-v1.9.1-linux-cpu-x64.zip", "whisper-server"},
        {"moonshine", "nimbari/moonshine-server", "moonshine-server-v0.2.0-linux-x64.zip", "moonshine-server"},
        {"kokoro", "nimbari/Kokoros", "kokoros-linux-x86_64.tar.gz", "koko"},
    };
    for (const Release& release : releases) {
        const std::string tag = manager.get_pinned_version(release.recipe, "cpu");
        // The release has to be registered before install_backend asks for it. The program sits
        // under bin/ inside the archive, so finding it takes more than a look at the top of the
        // install directory.
        host.releases.asset(release.repository, tag, release.asset,
                            testing::make_archive(release.asset, {{"bin/" + release.program,
                                                                   testing::fake_executable_script("x"), true}}));
        const auto noop = [](const models::DownloadProgress&) { return true; };
        manager.install_backend(release.recipe, "cpu", false, noop);
        const std::string program = find_backend_executable(*find_install_params(release.recipe), "cpu");
        // rfind with position 0 is a starts-with test. The added slash keeps a sibling directory
        // whose name merely begins the same way from passing.
        EXPECT_EQ(program.rfind(host.install_dir(release.recipe, "cpu").string() + "/", 0), 0u) << program;
        EXPECT_EQ(fs::path(program).filename(), release.program);
    }
}

TEST(SpeechRefusals, TextRequestsGetTheModelNotApplicableDocument) {
    // No model is loaded into these servers, so there is no child to ask and the refusals have to
    // come from the server objects themselves. They are returned as documents, not thrown.
    WhisperCppServer whisper("info", nullptr, nullptr);
    MoonshineServer moonshine("info", nullptr, nullptr);
    KokoroServer kokoro("info", nullptr, nullptr);
    const json whisper_chat = whisper.chat_completion({}, CallRecord::none());
    EXPECT_EQ(whisper_chat["error"]["code"], "model_not_applicable");
    EXPECT_EQ(whisper_chat["error"]["type"], "unsupported_operation");
    EXPECT_EQ(whisper_chat["error"]["message"],
              "Whisper models do not support chat completion. Use audio transcription endpoints instead.");
    EXPECT_EQ(whisper.responses({}, CallRecord::none())["error"]["message"],
              "Whisper models do not support responses. Use audio transcription endpoints instead.");
    EXPECT_EQ(moonshine.completion({}, CallRecord::none())["error"]["message"],
              "Moonshine models do not support text completion. Use audio transcription endpoints instead.");
    for (const json& refusal : {kokoro.chat_completion({}, CallRecord::none()),
                                kokoro.completion({}, CallRecord::none()), kokoro.responses({}, CallRecord::none())})
        EXPECT_EQ(refusal["error"]["message"],
                  "Kokoro does not support text completion. Use audio speech endpoints instead.");
}

TEST(WhisperCppServerDirectory, EachServerHasItsOwnDirectoryUntilItGoes) {
    // Declared outside the block so the path outlives the server that owned it and can be checked
    // once the destructor has run.
    fs::path first_dir;
    {
        WhisperCppServer first("info", nullptr, nullptr);
        WhisperCppServer second("info", nullptr, nullptr);
        first_dir = first.temp_directory();
        EXPECT_TRUE(fs::is_directory(first_dir));
        EXPECT_NE(first_dir, second.temp_directory());
        EXPECT_EQ(first_dir.filename().string().rfind("whisper-audio-", 0), 0u) << first_dir;
        // The audio the child converts lands there: no other user may list or read it.
        EXPECT_EQ(fs::status(first_dir).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(first_dir));
}

TEST(WhisperCppServerRequests, FailuresBeforeTheChildAreErrorDocuments) {
    WhisperCppServer server("info", nullptr, nullptr);
    // Checks the error type on each call and hands back just the message, so the expectations that
    // use it cover both fields.
    const auto message = [&](const json& request) {
        const json answer = server.audio_transcriptions(request, CallRecord::none());
        EXPECT_EQ(answer["error"]["type"], "audio_processing_error") << answer.dump();
        return answer["error"]["message"].get<std::string>();
    };
    EXPECT_EQ(message(json::object()), "Transcription failed: Missing 'file_data' in request");
    // No audio is the client's mistake.
    const json empty = server.audio_transcriptions(upload(""), CallRecord::none());
    // Compares the whole document, so an extra or missing field fails as well. The line break
    // inside the raw string falls between JSON tokens, where whitespace is allowed.
    EXPECT_EQ(empty, json::parse(R"({"error": {"message": "Transcription failed: Empty audio data",
                                               "type": "invalid_request_error", "status_code": 400}})"));
    // The audio itself is valid here, which leaves the boolean temperature as the cause. The text
    // after the prefix is the JSON library's own exception message, so this expectation depends on
    // that library's wording.
    EXPECT_EQ(message(upload(wav_of(10), {{"temperature", true}})),
              "Transcription failed: [json.exception.type_error.302] type must be number, but is boolean");
    // An empty result means the arguments are accepted. In the second call "-t 2" still passes,
    // and "--port=9" is recognised as "--port" although its value is attached with an equals sign.
    EXPECT_EQ(whisper_custom_args_refusal("-t 2"), "");
    EXPECT_EQ(whisper_custom_args_refusal("-t 2 --port=9"),
              "Invalid custom whisper-server arguments:\nArgument '--port' is managed by Nimbari and cannot be "
              "overridden.\nReserved arguments: --model, --port, -m");
}

TEST(SpeechUpload, TheRoutesBinaryFileDataIsSentWhereItLiesAndTextIsDecoded) {
    const json request = {{"file_data", json::binary({'R', 'I', 'F', 'F', 0})}};
    std::string decoded;
    const std::string_view bytes = speech::audio_bytes(request, decoded);
    // The length is given explicitly because the fifth byte is zero: a view built from the bare
    // literal would end after "RIFF" and hide a lost byte.
    EXPECT_EQ(bytes, std::string_view("RIFF\0", 5));
    EXPECT_EQ(static_cast<const void*>(bytes.data()),
              static_cast<const void*>(request["file_data"].get_binary().data()))
        << "a view of the request's own bytes, not a copy";
    EXPECT_TRUE(decoded.empty());
    // The newline is skipped, so UklG decodes to "RIF" and Rg== to the final "F".
    EXPECT_EQ(speech::audio_bytes({{"file_data", "UklG\nRg=="}}, decoded), "RIFF") << "wrapped base64 is read whole";
    // A value of the wrong JSON type raises the library's type_error, which does not derive from
    // std::runtime_error. A handler for the missing-key case alone would let it through.
    EXPECT_THROW(speech::audio_bytes({{"file_data", 5}}, decoded), json::type_error);
}

TEST(SpeechUpload, FileDataThatIsNoBase64IsRefusedWith400BeforeTheChild) {
    WhisperCppServer whisper("info", nullptr, nullptr);
    MoonshineServer moonshine("info", nullptr, nullptr);
    // Each cut where the lenient decoder stopped without a word: a byte outside the
    // alphabet, padding inside the text, a lone trailing character.
    for (const char* data : {"UklGRg==*garbage*", "Uk=lGRg", "UklGR", "UklG RgAB!"}) {
        std::string decoded;
        EXPECT_THROW(speech::audio_bytes({{"file_data", data}}, decoded), speech::UploadRefusal) << data;
        // Both servers must turn the UploadRefusal into this same document. Neither has a model
        // loaded, so the answer also shows that the data is checked before a child is needed.
        const json expected = {{"error",
                                {{"message", "Transcription failed: 'file_data' is not valid base64"},
                                 {"type", "invalid_request_error"},
                                 {"status_code", 400}}}};
        EXPECT_EQ(whisper.audio_transcriptions({{"file_data", data}}, CallRecord::none()), expected) << data;
        EXPECT_EQ(moonshine.audio_transcriptions({{"file_data", data}}, CallRecord::none()), expected) << data;
    }
}

TEST(MoonshineReplies, StatusAndBodyBecomeTheAnswerOrAnErrorDocument) {
    EXPECT_EQ(moonshine_reply(200, R"({"text":"hi"})"), json({{"text", "hi"}}));
    // A successful reply that is not JSON is not an error: its body is wrapped as the text.
    EXPECT_EQ(moonshine_reply(200, "plain words"), json({{"text", "plain words"}}));
    struct Case {
        int status;
        std::string body;
        std::string message;
        std::string type;
        int code;
    };
    // The message comes from a string "error", else from a string "error.message", else it is the
    // whole body, as with the numeric 7. A message containing "Not a valid RIFF file" turns the
    // child's 500 into a 400 of type invalid_request_error, since the upload is at fault. Other
    // server errors keep their status, so 503 stays 503.
    const Case cases[] = {
        {500, R"({"error":"Not a valid RIFF file"})", "Not a valid RIFF file", "invalid_request_error", 400},
        {500, "oops: Not a valid RIFF file here", "oops: Not a valid RIFF file here", "invalid_request_error", 400},
        {400, R"({"error":{"message":"bad"}})", "bad", "invalid_request_error", 400},
        {503, R"({"error":{"message":7}})", R"({"error":{"message":7}})", "audio_processing_error", 503},
        {500, "boom", "boom", "audio_processing_error", 500},
    };
    for (const Case& c : cases) {
        const json answer = moonshine_reply(c.status, c.body);
        EXPECT_EQ(answer["error"]["message"], "Transcription failed: " + c.message) << c.body;
        EXPECT_EQ(answer["error"]["type"], c.type) << c.body;
        EXPECT_EQ(answer["error"]["status_code"], c.code) << c.body;
    }
}

TEST(MoonshineArch, TheCatalogNumberElseTheCheckpointNamesIt) {
    // A null `value` stands for a catalog entry without the number, so the key is left out
    // altogether rather than stored as null.
    const auto arch = [](const std::string& checkpoint, json value = nullptr) {
        ModelInfo model;
        model.checkpoints["main"] = checkpoint;
        if (!value.is_null()) model.extra["moonshine_arch"] = value;
        return moonshine_model_arch(model);
    };
    EXPECT_EQ(arch("org/moonshine-base", 3), 3);
    // Any JSON number or boolean is taken and converted to an integer: 1.9 is cut to 1 and true
    // becomes 1, both ahead of the 2 that "tiny" would give.
    EXPECT_EQ(arch("org/moonshine-tiny", 1.9), 1);
    EXPECT_EQ(arch("org/moonshine-tiny", true), 1);
    EXPECT_EQ(arch("org/Moonshine-TINY"), 2);
    EXPECT_EQ(arch("org/moonshine-small"), 4);
    // With both words in the name "tiny" wins, so the order of the checks matters. A name with
    // neither word, such as moonshine-base, gives 5.
    EXPECT_EQ(arch("org/moonshine-tiny-and-small"), 2);
    EXPECT_EQ(arch("org/moonshine-base"), 5);
    // A negative number is ignored and the name decides, hence 4. A string, even "3", is not
    // ignored in this way but throws.
    EXPECT_EQ(arch("org/moonshine-small", -1), 4);
    EXPECT_THROW(arch("org/moonshine-base", "3"), json::type_error);
}

// GoogleTest builds a new fixture for each test, so launches and requests recorded by one test
// never show up in another. Servers are locals of the test body and are destroyed before these
// members, while the directory and the backend still exist.
class SpeechChildTest : public ::testing::Test {
protected:
    ScopedTempDir dir;
    MediaBackend backend;
};

TEST_F(SpeechChildTest, MoonshineStartsOnThreePortsAndTranscribesFiles) {
    // Points the recipe's program at the recording backend. It is declared before the server, so
    // the setting is still in force when the server is destroyed.
    ScopedConfig config(json{{"moonshine", {{"cpu_bin", backend.moonshine_program().string()}}}});
    MoonshineServer server("info", nullptr, nullptr);
    EXPECT_EQ(server.streaming_transcription_address(), "");
    const fs::path model_dir = dir / "moonshine-tiny";
    fs::create_directories(model_dir);
    ModelInfo model{.name = "m"};
    // Nothing in `extra` gives a number, so "tiny" in this name is what produces the
    // "--model-arch" value 2 checked below.
    model.checkpoints["main"] = "UsefulSensors/moonshine-tiny";
    model.resolved_paths["main"] = model_dir.string();
    server.load("m", model, models::RecipeOptions("moonshine", {{"moonshine_args", "--threads 1"}}), false);

    const int port = server.port();
    // The streaming port is derived, not chosen separately: with a main port of 8001 the address
    // ends in 8003. The same sum is passed to the child as --tcp-port, and the two must agree.
    EXPECT_EQ(server.streaming_transcription_address(), "tcp://127.0.0.1:" + std::to_string(port + 2));
    const auto launches = backend.launches("moonshine-server");
    ASSERT_EQ(launches.size(), 1u);
    // The whole vector is compared, so order counts: the managed arguments come first and the
    // user's "--threads 1" is appended last.
    EXPECT_EQ(launches[0]["argv"],
              json({"--model-path", model_dir.string(), "--model-arch", "2", "--port", std::to_string(port),
                    "--tcp-port", std::to_string(port + 2), "--threads", "1"}));
    EXPECT_EQ(launches[0]["env"]["PYTHONNOUSERSITE"], "1");

    EXPECT_EQ(server.audio_transcriptions(upload(wav_of(1600), {{"filename", "dir/clip.wav"}}), CallRecord::none()),
              json({{"text", "heard 1600 samples"}}));
    // Asking for srt changes nothing in the answer, which is still a plain text document.
    EXPECT_EQ(server.audio_transcriptions(upload(wav_of(8), {{"response_format", "srt"}}), CallRecord::none()),
              json({{"text", "heard 8 samples"}}));
    const json refused =
        server.audio_transcriptions(upload("not audio", {{"filename", "notes.txt"}}), CallRecord::none());
    EXPECT_EQ(refused["error"]["status_code"], 400) << refused.dump();
    EXPECT_EQ(refused["error"]["type"], "invalid_request_error");

    // No "language" part unless asked; "temperature" is never sent.
    server.audio_transcriptions(upload(wav_of(4), {{"temperature", 0.5}, {"language", "en"}}), CallRecord::none());
    const auto requests = backend.requests("moonshine-server");
    ASSERT_GE(requests.size(), 4u);
    const json& first = requests[0]["form"];
    EXPECT_EQ(first[0]["name"], "file");
    EXPECT_EQ(first[0]["filename"], "clip.wav");
    EXPECT_EQ(first[0]["content_type"], "audio/wav");
    // Two parts without a language, three with one, and the language comes last. The count also
    // proves that the temperature of the final request was dropped.
    EXPECT_EQ(first.size(), 2u) << first.dump();
    const json& last = requests.back()["form"];
    ASSERT_EQ(last.size(), 3u) << last.dump();
    EXPECT_EQ(last[2]["name"], "language");
    EXPECT_EQ(last[2]["value"], "en");

    server.unload();
    EXPECT_FALSE(server.is_alive());
}

TEST_F(SpeechChildTest, MoonshineRefusesReservedArgumentsAndMissingModels) {
    ScopedConfig config(json{{"moonshine", {{"cpu_bin", backend.moonshine_program().string()}}}});
    MoonshineServer server("info", nullptr, nullptr);
    ModelInfo model{.name = "m"};
    model.checkpoints["main"] = "org/moonshine-base";
    try {
        server.load("m", model, {}, false);
        ADD_FAILURE() << "loaded without a model directory";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model directory not found for checkpoint: org/moonshine-base");
    }
    // The directory now exists, so the only thing left to refuse is the reserved argument. That is
    // a std::invalid_argument, which is not a runtime_error, so neither handler in this test can
    // accept the other's failure.
    model.resolved_paths["main"] = dir.path().string();
    try {
        server.load("m", model, models::RecipeOptions("moonshine", {{"moonshine_args", "--tcp-port 1"}}), false);
        ADD_FAILURE() << "loaded with --tcp-port";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid custom moonshine-server arguments:\nArgument '--tcp-port'", 0),
                  0u)
            << e.what();
    }
    // Both loads failed before a child was started, and the failed attempts left no streaming
    // address behind.
    EXPECT_TRUE(backend.launches().empty());
    EXPECT_EQ(server.streaming_transcription_address(), "");
}

TEST_F(SpeechChildTest, KokoroFindsItsIndexAndStreamsTheChildsBytes) {
    ScopedConfig config(json{{"kokoro", {{"cpu_bin", backend.koko_program().string()}}}});
    const fs::path repo = dir / "models--org--kokoro";
    // The index lies one level below the snapshot, so it has to be searched for. Its relative
    // "model" is later resolved against the index's own directory, while the absolute "voices"
    // path is passed on unchanged.
    testing::write_file(repo / "snapshots" / "c1" / "nested" / "index.json",
                        json({{"model", "kokoro.onnx"}, {"voices", "/abs/voices.bin"}}).dump());
    const std::string index = get_backend_ops("kokoro").resolve_checkpoint_path({}, {.repo_cache_dir = repo.string()});
    EXPECT_EQ(index, (repo / "snapshots" / "c1" / "nested" / "index.json").string());
    // Without an index the cache directory itself is returned instead of an error; the problem
    // surfaces later, in load.
    EXPECT_EQ(get_backend_ops("kokoro").resolve_checkpoint_path({}, {.repo_cache_dir = (dir / "none").string()}),
              (dir / "none").string());

    KokoroServer server("info", nullptr, nullptr);
    ModelInfo model{.name = "kokoro-v1"};
    model.checkpoints["main"] = "org/kokoro";
    model.resolved_paths["main"] = index;
    server.load("kokoro-v1", model, {}, false);
    const auto launches = backend.launches("koko");
    ASSERT_EQ(launches.size(), 1u);
    // The model and voice options stand before the "openai" word, the address options after it.
    EXPECT_EQ(launches[0]["argv"],
              json({"-m", (repo / "snapshots" / "c1" / "nested" / "kokoro.onnx").string(), "-d", "/abs/voices.bin",
                    "openai", "--ip", "127.0.0.1", "--port", std::to_string(server.port())}));
    EXPECT_EQ(launches[0]["env"]["ESPEAK_DATA_PATH"],
              (backend.koko_program().parent_path() / "espeak-ng-data").string());

    testing::EventSink wav;
    server.audio_speech({{"model", "kokoro-v1"}, {"input", "two words"}, {"response_format", "wav"}}, wav.sink,
                        CallRecord::none());
    EXPECT_EQ(wav.written.substr(0, 4), "RIFF");
    // A 44-byte header plus 4800 bytes for each of the two words, 9644 in total. The pcm reply
    // below has no header: three words give 14400 bytes.
    EXPECT_EQ(wav.written.size(), 44u + 2 * 4800u);
    testing::EventSink streamed;
    // "stream_format" decides here: the request says "stream": false, yet the child is sent true.
    // The wav request has no stream format, and no "stream" key reaches the child.
    server.audio_speech(
        {{"input", "three short words"}, {"stream_format", "audio"}, {"stream", false}, {"response_format", "pcm"}},
        streamed.sink, CallRecord::none());
    EXPECT_EQ(streamed.written.size(), 3u * 2 * 2400u);
    const auto requests = backend.requests("koko");
    ASSERT_EQ(requests.size(), 2u);
    // The caller's model name, kokoro-v1, is replaced before the request is passed on.
    EXPECT_EQ(requests[0]["json"]["model"], "kokoro");
    EXPECT_FALSE(requests[0]["json"].contains("stream"));
    EXPECT_EQ(requests[1]["json"]["stream"], true);
    EXPECT_EQ(server.supported_stream_formats(), std::vector<std::string>{"pcm"});
    EXPECT_TRUE(server.pcm_stream_info("pcm").content_type.empty());
}

TEST_F(SpeechChildTest, KokoroLoadErrorsNameTheCheckpointOrTheIndex) {
    ScopedConfig config(json{{"kokoro", {{"cpu_bin", backend.koko_program().string()}}}});
    KokoroServer server("info", nullptr, nullptr);
    ModelInfo model{.name = "k"};
    model.checkpoints["main"] = "org/kokoro";
    model.resolved_paths["main"] = (dir / "missing").string();
    try {
        server.load("k", model, {}, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model file not found for checkpoint: org/kokoro");
    }
    // An existing path gets past the check for a missing file and fails when it is read as an
    // index, so this error names the path and not the checkpoint.
    model.resolved_paths["main"] = dir.path().string();  // a directory, not an index
    try {
        server.load("k", model, {}, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // Just the beginning is compared, because the text after the path describes the underlying
        // cause.
        EXPECT_EQ(std::string(e.what()).rfind("Warning: Could not load " + dir.path().string() + ": ", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(backend.launches().empty());
}

}  // namespace
}  // namespace nimbo::backends
