// OpenMossServer on the moss-tts stand-in (tests/support/media_backend.h):
// the speech child's command line and environment, speech and sound requests
// as the child sees them, and voices designed on the voicegen checkpoint:
// designed once per description (in a bounded cache), failures that leave the
// speech child running, a client that leaves, and a design that waits for
// another client's speech instead of cutting it off.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/openmoss/openmoss_server.h"
#include "server/recipes/model_info.h"
#include "server/utils/json/json_file.h"
#include "tests/support/event_sink.h"
#include "tests/support/media_backend.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MediaBackend;

// A WAV whose RIFF size covers exactly the bytes there are.
bool is_whole_wav(const std::string& bytes) {
    // The 12-byte minimum covers the RIFF tag, the size field and the form type, so the copy below
    // stays inside the string. With start position 0, rfind compares the prefix only and does not
    // search the rest of the audio.
    if (bytes.size() < 12 || bytes.rfind("RIFF", 0) != 0) return false;
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + 4, 4);
    // The size field leaves out the tag and itself, 8 bytes in all: a file of 1044 bytes must say
    // 1036. A stream that was cut off has fewer bytes than its header promises and fails here,
    // which is how the tests below notice an interrupted reply.
    return size + 8 == bytes.size();
}

TEST(DesignedVoiceCache, KeepsTheMostRecentlyUsedDescriptions) {
    DesignedVoiceCache cache(2);
    cache.store("calm", "A");
    cache.store("bright", "B");
    // A lookup counts as a use. Without this call "calm" would be the oldest of the two entries,
    // and storing "deep" would push it out instead of "bright".
    EXPECT_EQ(cache.find("calm"), "A");
    cache.store("deep", "C");  // "bright" was used least recently
    EXPECT_EQ(cache.find("bright"), std::nullopt);
    EXPECT_EQ(cache.find("calm"), "A");
    EXPECT_EQ(cache.find("deep"), "C");
    // Storing under a known description replaces its voice in place: the size stays 2 and "deep"
    // is not evicted.
    cache.store("calm", "A2");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("calm"), "A2");
    EXPECT_EQ(cache.find("Calm"), std::nullopt) << "descriptions match exactly";
}

TEST(OpenMossParts, SecondsUntilRoundsUpAndSoundBodiesTakeTheirAliases) {
    const auto now = std::chrono::steady_clock::now();
    // A deadline that has passed gives 0, not a negative number of seconds.
    EXPECT_EQ(seconds_until(now - std::chrono::seconds(1)), 0);
    // The clock has moved on a little since now was taken, so slightly less than 1500 ms is left.
    // Rounding up still gives 2, and 30 ms gives 1 where rounding down would give 0, the value of
    // a deadline already over.
    EXPECT_EQ(seconds_until(now + std::chrono::milliseconds(1500)), 2);
    EXPECT_EQ(seconds_until(now + std::chrono::milliseconds(30)), 1);

    // Each pair is a client's request and the body made from it. The prompt is there in every
    // body, empty when it is missing or no string. "duration" fills "seconds" and "cfg" fills
    // "cfg_scale", but only when the proper name is absent: duration 5 with seconds 2 gives 2, and
    // cfg 3 with cfg_scale 4 gives 4. Keys that sound does not use, such as "voice", are left out.
    const struct {
        json request;
        json body;
    } cases[] = {
        {json::object(), {{"prompt", ""}}},
        {{{"prompt", "thunder"}, {"duration", 5}}, {{"prompt", "thunder"}, {"seconds", 5}}},
        {{{"prompt", 3}, {"duration", 5}, {"seconds", 2}}, {{"prompt", ""}, {"seconds", 2}}},
        {{{"cfg", 3}, {"steps", 10}, {"voice", "v"}}, {{"prompt", ""}, {"cfg_scale", 3}, {"steps", 10}}},
        {{{"cfg", 3}, {"cfg_scale", 4}, {"seed", 1}, {"response_format", "pcm"}},
         {{"prompt", ""}, {"cfg_scale", 4}, {"seed", 1}, {"response_format", "pcm"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(openmoss_sound_body(c.request), c.body) << c.request;
    EXPECT_EQ(openmoss_release_asset("cuda", "v1").asset_name, "moss-tts-cuda-linux-x64.zip");
}

class OpenMossOnStandIn : public ::testing::Test {
protected:
    // The two files need different paths more than real contents: the path after --model is what
    // tells a speech child from a design child in the records.
    void SetUp() override {
        testing::write_file(main_, "speech weights");
        testing::write_file(voicegen_, "voice weights");
    }

    // Builds the server through the recipe registry and hands it resolved paths directly, so no
    // model download is involved. Without the voicegen path the model can speak but has nothing to
    // design voices with. The caller owns the server and, with it, the running speech child.
    std::unique_ptr<WrappedServer> loaded(const json& options = {{"openmoss_backend", "vulkan"}},
                                          bool with_voicegen = true) {
        auto server = create_server_for_recipe("openmoss", {.log_level = "info"});
        ModelInfo model{.name = "voice", .recipe = "openmoss"};
        model.checkpoints["main"] = "org/moss:model.gguf";
        model.resolved_paths["main"] = main_.string();
        if (with_voicegen) model.resolved_paths["voicegen"] = voicegen_.string();
        const models::RecipeOptions recipe_options("openmoss", options);
        server->load("voice", model, recipe_options, false);
        server->set_loaded_model("voice", "org/moss", ModelType::Tts, DEVICE_GPU, recipe_options);
        return server;
    }
    // The cast is to a reference, so a server of another type throws std::bad_cast and fails the
    // test at once.
    static OpenMossServer& moss(const std::unique_ptr<WrappedServer>& server) {
        return dynamic_cast<OpenMossServer&>(*server);
    }
    // Returns all the bytes the client would have received. The sink is a local, so this works
    // only because audio_speech is done with it on return; errors pass through to the caller.
    static std::string speak(const std::unique_ptr<WrappedServer>& server, const json& request) {
        testing::EventSink out;
        moss(server).audio_speech(request, out.sink, CallRecord::none());
        return out.written;
    }
    static std::string speech_error(const std::unique_ptr<WrappedServer>& server, const json& request) {
        try {
            speak(server, request);
        } catch (const std::exception& e) {
            return e.what();
        }
        // Reached only when nothing was thrown, so an unexpected success shows up in the
        // comparison as "spoke" and not as an empty message.
        return "spoke";
    }
    // Both kinds of child run the same program. The recorded argv starts with "--model", without
    // the program's name, so element 1 is the model path; a change in the order of the arguments
    // would break this filter.
    std::vector<json> launches_on(const fs::path& model) const {
        std::vector<json> found;
        for (const json& launch : media_.launches("moss-tts"))
            if (launch["argv"].at(1) == model.string()) found.push_back(launch);
        return found;
    }
    // The design child is asked on the same path as the speech child, so its request is recognised
    // by the description in "voice". Only "calm and low" is filtered out. For other descriptions
    // the result still holds because the speech request is sent after the design and the last
    // match wins. With no match the result is null.
    json last_speech_request() const {
        json last;
        for (const json& request : media_.requests("moss-tts"))
            if (request["path"] == "/v1/audio/speech" &&
                request.value("/json/voice"_json_pointer, "") != "calm and low")
                last = request["json"];
        return last;
    }

    testing::ScopedTempDir dir_;
    fs::path main_ = dir_ / "model.gguf";
    fs::path voicegen_ = dir_ / "voicegen.gguf";
    MediaBackend media_;
    // A fixed PATH lets the command-line test compare the child's PATH as an exact string,
    // whatever the machine's own value is.
    testing::ScopedEnv path_{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    // Both backends are pointed at the same program, so a difference between a vulkan and a cuda
    // launch comes from the server's handling of the option.
    testing::ScopedEnv vulkan_{"NIMBARI_OPENMOSS_VULKAN_BIN", media_.moss_tts_program().string()};
    testing::ScopedEnv cuda_{"NIMBARI_OPENMOSS_CUDA_BIN", media_.moss_tts_program().string()};
    testing::ScopedConfig config_{testing::with_defaults({{"offline", true}})};
};

TEST_F(OpenMossOnStandIn, TheSpeechChildStartsWithItsCommandLineAndTheCudaBuildFindsItsLibraries) {
    auto server = loaded();
    const json launch = media_.launches("moss-tts").at(0);
    // The port is picked by the server, so the expected value is read back from it. The comparison
    // is exact: an added, missing or reordered argument fails.
    EXPECT_EQ(launch["argv"], json({"--model", main_.string(), "--host", "127.0.0.1", "--port",
                                    std::to_string(server->port()), "--no-webui"}));
    EXPECT_EQ(launch["env"]["PATH"], "/usr/local/bin:/usr/bin:/bin");
    // The assignment below loads the new server before it destroys the old one, so the first child
    // is stopped here to keep the two from running side by side.
    server->unload();
    server = loaded({{"openmoss_backend", "cuda"}});
    const std::string exe_dir = media_.moss_tts_program().parent_path().string();
    // For cuda the program's own directory goes in front of the inherited PATH, while the vulkan
    // launch above got PATH unchanged. back() is the newest launch.
    EXPECT_EQ(media_.launches("moss-tts").back()["env"]["PATH"], exe_dir + ":/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(moss(server).supported_response_formats(), (std::vector<std::string>{"wav", "pcm"}));
}

TEST_F(OpenMossOnStandIn, SpeechAndSoundReachTheChildAsItReadsThem) {
    // The rate and the channel count end up as response headers further down. A channel count of 0
    // stands for "not given" and yields no header.
    const auto server = loaded({{"openmoss_backend", "vulkan"}, {"pcm_sample_rate", 24000}, {"pcm_channels", 0}});
    EXPECT_TRUE(is_whole_wav(speak(server, {{"input", "good morning"}, {"voice_design_description", 5}})));
    EXPECT_EQ(last_speech_request(), json({{"input", "good morning"}})) << "a description that is no text is dropped";

    // A client's "stream_format" of "audio" is turned into "stream": true in the body the child
    // gets.
    const std::string pcm = speak(server, {{"input", "hi"}, {"response_format", "pcm"}, {"stream_format", "audio"}});
    EXPECT_FALSE(pcm.empty());
    EXPECT_NE(pcm.rfind("RIFF", 0), 0u) << "raw samples";
    EXPECT_EQ(last_speech_request()["stream"], true);

    const PcmStreamInfo info = moss(server).pcm_stream_info("pcm");
    EXPECT_EQ(info.content_type, "audio/pcm");
    // The whole map is compared, so this also shows that the 0 channels from the options added no
    // header of their own.
    EXPECT_EQ(info.headers, (std::map<std::string, std::string>{{"X-MOSS-Sample-Rate", "24000"}}));
    // An empty content type is the answer for a format that is not sent as raw samples.
    EXPECT_TRUE(moss(server).pcm_stream_info("wav").content_type.empty());

    testing::EventSink sound;
    moss(server).audio_generations({{"prompt", "thunder"}, {"duration", 0.5}}, sound.sink, CallRecord::none());
    EXPECT_TRUE(is_whole_wav(sound.written));
    EXPECT_EQ(media_.requests("moss-tts").back()["json"], json({{"prompt", "thunder"}, {"seconds", 0.5}}));
    // A body that is an array fails in the JSON library when a key is erased from it, and that
    // exception reaches the caller with its text unchanged.
    EXPECT_EQ(speech_error(server, json::array()), "[json.exception.type_error.307] cannot use erase() with array");
}

TEST_F(OpenMossOnStandIn, AVoiceIsDesignedOncePerDescriptionOnTheVoicegenCheckpoint) {
    const auto server = loaded();
    const json request = {{"input", "welcome"}, {"voice_design_description", "calm and low"}};
    // One call goes through the whole chain: the speech child stops, a child on the voicegen
    // checkpoint speaks a sample, the speech child starts again, and the request goes out with
    // that sample as its reference.
    EXPECT_TRUE(is_whole_wav(speak(server, request)));
    ASSERT_EQ(launches_on(voicegen_).size(), 1u);
    EXPECT_EQ(launches_on(voicegen_)[0]["argv"][0], "--model");
    // The two launches are the one from loading and the one after the design. The children take
    // turns and do not run together.
    EXPECT_EQ(launches_on(main_).size(), 2u) << "the speech child started again after the design";
    const json forwarded = last_speech_request();
    EXPECT_FALSE(forwarded.contains("voice_design_description"));
    // A missing key gives an empty string here, which decodes to nothing and fails the WAV check,
    // so the test reports a failure instead of throwing.
    const std::string reference = forwarded.value("reference_wav_b64", "");
    EXPECT_TRUE(is_whole_wav(utils::base64_decode(reference))) << "the design child's WAV";
    // The opposite of last_speech_request: this picks out the request the design child got. It
    // gives null if there was none, which cannot equal the body expected below.
    const json design = [&] {
        for (const json& r : media_.requests("moss-tts"))
            if (r.value("/json/voice"_json_pointer, "") == "calm and low") return r["json"];
        return json();
    }();
    // The design speaks a fixed sentence, not the client's "welcome", so the stored voice does not
    // depend on the request that first asked for it. The description travels as "voice".
    EXPECT_EQ(design, json({{"input", "Hello there. This is a short sample of the voice you described."},
                            {"voice", "calm and low"},
                            {"response_format", "wav"}}));

    // The same description again: the launch count stays at 1 and the reference is the same string
    // as before, so it came from the cache.
    speak(server, request);
    EXPECT_EQ(launches_on(voicegen_).size(), 1u) << "the stored voice is used";
    EXPECT_EQ(last_speech_request()["reference_wav_b64"], reference);
    speak(server, {{"input", "x"}, {"voice_design_description", "Calm and low"}});
    EXPECT_EQ(launches_on(voicegen_).size(), 2u) << "another description";

    // "new" has not been designed yet, so a lookup would miss and start a third launch. The count
    // staying at 2 shows that the attached reference is considered first. The description is still
    // removed before the body is forwarded.
    speak(server, {{"input", "x"}, {"voice_design_description", "new"}, {"reference_wav_b64", reference}});
    EXPECT_EQ(launches_on(voicegen_).size(), 2u) << "an attached reference wins";
    EXPECT_FALSE(last_speech_request().contains("voice_design_description"));
}

TEST_F(OpenMossOnStandIn, AFailedDesignLeavesTheSpeechChildRunningAndNothingStored) {
    const auto server = loaded();
    const json request = {{"input", "x"}, {"voice_design_description", "calm and low"}};
    // The fault is tied to voicegen.gguf, so the speech child's own launches are not affected. The
    // child prints nothing before it exits, which gives the short form of the message.
    media_.set_faults({{{"service", "moss-tts"}, {"path", "launch"}, {"model", "voicegen.gguf"}, {"exit_code", 3}}});
    EXPECT_EQ(speech_error(server, request), "voice-design backend exited during startup");
    // Each call replaces the whole list of faults. This child prints two lines before exiting, and
    // the message quotes the error and not the loading line.
    media_.set_faults({{{"service", "moss-tts"},
                        {"path", "launch"},
                        {"model", "voicegen.gguf"},
                        {"lines", {"loading voicegen.gguf", "error: no voice decoder in voicegen.gguf"}},
                        {"exit_code", 3}}});
    EXPECT_EQ(speech_error(server, request),
              "voice-design backend exited during startup: error: no voice decoder in voicegen.gguf");
    EXPECT_TRUE(server->is_alive());
    EXPECT_TRUE(is_whole_wav(speak(server, {{"input", "still here"}})));

    // With the launch fault replaced, the design child starts and answers, but with an empty body.
    // A success status alone is not enough: a reply without audio counts as a failed design.
    media_.set_faults({{{"service", "moss-tts"}, {"path", "/v1/audio/speech"}, {"empty", true}}});
    EXPECT_EQ(speech_error(server, request), "voice design failed: HTTP 200");
    media_.set_faults(json::array());
    EXPECT_TRUE(is_whole_wav(speak(server, request)));
    // The four launches are the two that exited, the one with the empty reply and the one that
    // worked. A failure kept in the cache would have made the last request skip its launch.
    EXPECT_EQ(launches_on(voicegen_).size(), 4u) << "no failed design was stored";

    // Without a voicegen path the request is refused with advice for the user.
    const auto plain = loaded({{"openmoss_backend", "vulkan"}}, false);
    EXPECT_EQ(speech_error(plain, request),
              "This model has no voice-design component; attach reference audio instead.");
}

TEST_F(OpenMossOnStandIn, AClientThatLeavesWhileTheDesignChildStartsGetsNoSpeech) {
    const auto server = loaded();
    testing::EventSink out;
    // The client counts as gone from the start, so the server has to notice it during the design,
    // before there is any speech to write.
    out.sink.is_writable = [] { return false; };
    // EXPECT_THROW checks the type only. The inner try compares the text and throws the exception
    // on, so that both are covered.
    EXPECT_THROW(
        {
            try {
                moss(server).audio_speech({{"input", "x"}, {"voice_design_description", "calm and low"}}, out.sink,
                                          CallRecord::none());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "voice design cancelled by client");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(out.written.empty());
    EXPECT_TRUE(server->is_alive());
    EXPECT_TRUE(is_whole_wav(speak(server, {{"input", "back"}})));
    // The count may be 0 or 1 at this point, so the check below compares against it and not
    // against a fixed number.
    const size_t designs = launches_on(voicegen_).size();  // the cancelled child may not have got to record itself
    speak(server, {{"input", "x"}, {"voice_design_description", "calm and low"}});
    EXPECT_EQ(launches_on(voicegen_).size(), designs + 1) << "the cancelled design stored nothing";
}

// The mend: a design stops the speech child, so it waits until another client's speech has been sent whole.
TEST_F(OpenMossOnStandIn, ADesignWaitsForTheSpeechOfAnotherClientAndStaysAliveMeanwhile) {
    const auto server = loaded();
    // The delay between chunks stretches the first client's reply, so that it is still being sent
    // when the design is asked for. Without it the speech could be over first and the test would
    // pass without any waiting.
    media_.set_faults({{{"service", "moss-tts"}, {"path", "/v1/audio/speech"}, {"chunk_delay", 0.1}}});
    testing::EventSink first;
    // Set on the speech thread and read on the test's thread, hence atomic. The bytes themselves
    // are read only after speech.get().
    std::atomic<bool> first_bytes{false};
    // This takes the place of the sink's own writer, so it has to append the bytes itself for the
    // check on the whole WAV.
    first.sink.write = [&](const char* data, size_t size) {
        first.written.append(data, size);
        first_bytes = true;
        return true;
    };
    // launch::async is needed here: a deferred call would not run until get(), and the loop below
    // would wait for its first bytes for ever.
    auto speech = std::async(std::launch::async, [&] {
        moss(server).audio_speech({{"input", "a sentence that takes a while to send to its client"}}, first.sink,
                                  CallRecord::none());
    });
    while (!first_bytes) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Started only once the first client has received bytes, so the speech is certainly under way
    // when the design wants to stop its child.
    auto design = std::async(std::launch::async, [&] {
        return speak(server, {{"input", "x"}, {"voice_design_description", "calm"}});
    });
    // Polled about every 20 ms across the wait, the design and the restart. During part of that
    // time no speech child runs, yet the server must report itself alive, and one false answer is
    // remembered.
    bool alive_throughout = true;
    while (design.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        alive_throughout = alive_throughout && server->is_alive();
    // Passes on an exception from the speech thread and makes its writes visible here, so it must
    // come before first.written is read.
    speech.get();
    EXPECT_TRUE(is_whole_wav(first.written)) << first.written.size() << " bytes";
    EXPECT_TRUE(media_.aborts("moss-tts").empty()) << media_.aborts("moss-tts").front();
    EXPECT_TRUE(is_whole_wav(design.get()));
    EXPECT_EQ(launches_on(voicegen_).size(), 1u);
    EXPECT_TRUE(alive_throughout) << "a design is no dead backend";
}

TEST_F(OpenMossOnStandIn, UnloadWaitsForASoundUnderWay) {
    const auto server = loaded();
    // Slows the sound route down, so that unload() is called while the reply is still on its way.
    media_.set_faults({{{"service", "moss-tts"}, {"path", "/sfx"}, {"chunk_delay", 0.1}}});
    testing::EventSink sound;
    std::atomic<bool> started{false};
    sound.sink.write = [&](const char* data, size_t size) {
        sound.written.append(data, size);
        started = true;
        return true;
    };
    auto generation = std::async(std::launch::async, [&] {
        moss(server).audio_generations({{"prompt", "wind"}, {"seconds", 0.5}}, sound.sink, CallRecord::none());
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Called while the other thread is still receiving sound. It must block until that reply is
    // complete; stopping the child at once would leave fewer bytes than the WAV header announces.
    server->unload();
    EXPECT_TRUE(is_whole_wav(sound.written)) << "unload cut the sound off after " << sound.written.size() << " bytes";
    // The sound is already complete, so the call has only to return; the limit turns a hang into a
    // failed check.
    EXPECT_EQ(generation.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(server->is_alive());
}

}  // namespace
}  // namespace nimbo::backends
