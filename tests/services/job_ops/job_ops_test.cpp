// The job operations as JobOps::build binds them, over a router of test
// backend kinds: what each reads, which service it calls, what it answers and
// how it fails.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server/services/video_store.h"
#include "server/utils/paths/path_utils.h"
#include "tests/services/job_ops/job_ops_harness.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using jobs::ojson;
using jobs::OpProviders;
using testing::job_error_of;
using testing::JobOpsHarness;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Parsing text avoids the initializer-list rules of nlohmann::json, under which braces can turn
// into an array or an object depending on their content.
ojson ordered(const char* text) { return ojson::parse(text); }

TEST(JobOpsLoad, RefusesBadParamsUnknownAndMissingModelsWithoutDownloading) {
    JobOpsHarness h;
    h.add("absent", ModelType::Llm, "test", {}, /*downloaded=*/false);
    // An array, an object without the key, a model that is not a string, and a bare string all get
    // the same message; the type is checked before anything is looked up.
    for (const ojson& params : {ojson::array(), ordered("{}"), ordered(R"({"model": 3})"), ojson("a")})
        EXPECT_EQ(job_error_of([&] { h.call(&OpProviders::load, params); }),
                  std::make_pair(400, std::string("load requires a 'model' string")))
            << params.dump();
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::load, {{"model", "nope"}});
              }),
              std::make_pair(404, std::string("unknown model 'nope'")));
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::load, {{"model", "absent"}});
              }),
              std::make_pair(404, std::string("model 'absent' is not downloaded")));
    // A job step does not fetch a missing model: it fails with 404, and neither a download nor a
    // backend load has been started by then.
    EXPECT_EQ(h.models.downloads, 0);
    EXPECT_EQ(h.script("absent")->loads, 0);
}

TEST(JobOpsLoad, AnswersLoadedModelBackendAndContextInThatOrder) {
    JobOpsHarness h;
    h.add("chat", ModelType::Llm, "llamacpp");
    h.add("plain");
    // The unknown key "x" is passed over without an error. ctx_size and the backend are taken up
    // and come back in the answer.
    const ojson answer =
        h.call(&OpProviders::load, {{"model", "chat"}, {"ctx_size", 2048}, {"llamacpp_backend", "cpu"}, {"x", 1}});
    EXPECT_EQ(answer.dump(), R"({"loaded":true,"model":"chat","backend":"cpu","ctx_size":2048})");
    EXPECT_EQ(h.router->get_loaded_recipe_options("chat").get("ctx_size"), 2048);
    // No ctx_size was asked for, so the answer reports the 4096 in effect. `backend` is left out
    // rather than sent empty.
    EXPECT_EQ(h.call(&OpProviders::load, {{"model", "plain"}, {"pinned", true}}).dump(),
              R"({"loaded":true,"model":"plain","ctx_size":4096})")
        << "a recipe without a backend option";
    EXPECT_TRUE(h.router->loaded_model_pins().at("plain"));
}

TEST(JobOpsLoad, LoadOptionsPassTheChecksOfTheLoadRoute) {
    // The key has to be set before the harness is built, and the scope puts the environment back
    // at the end of the test.
    testing::ScopedEnv admin("NIMBARI_ADMIN_API_KEY", std::string("admin-key"));
    JobOpsHarness h;
    h.add("chat", ModelType::Llm, "llamacpp");
    const std::string needs_admin =
        "Admin authorization is required to change backend arguments or collection manifest sources";
    // The presence of the option is what needs authorization: an empty llamacpp_args and a lone
    // merge_args are refused like real arguments.
    for (const ojson& params :
         {ordered(R"({"model": "chat", "llamacpp_args": "-t 2"})"),
          ordered(R"({"model": "chat", "llamacpp_args": ""})"), ordered(R"({"model": "chat", "merge_args": false})")})
        EXPECT_EQ(job_error_of([&] { h.call(&OpProviders::load, params); }), std::make_pair(403, needs_admin))
            << params.dump();
    EXPECT_EQ(h.script("chat")->loads, 0);
    // A job created with the admin key may.
    EXPECT_EQ(h.call(&OpProviders::load, ordered(R"({"model": "chat", "llamacpp_args": "-t 2"})"), true)["loaded"],
              true);
    EXPECT_EQ(h.script("chat")->loads, 1);

    // With no key configured, llamacpp_args gets past the authorization check, so the refusals
    // below come from later checks.
    testing::ScopedEnv no_admin("NIMBARI_ADMIN_API_KEY", std::nullopt);
    JobOpsHarness open;
    open.add("chat", ModelType::Llm, "llamacpp");
    const auto [code, message] = job_error_of([&] {
        open.call(&OpProviders::load, {{"model", "chat"}, {"llamacpp_args", "--port 9"}});
    });
    EXPECT_EQ(code, 400) << "the router refuses flags the server sets itself";
    EXPECT_NE(message.find("--port"), std::string::npos) << message;
    EXPECT_EQ(open.script("chat")->loads, 0);
    // A model labelled "on-demand" cannot be loaded by an explicit load step, although it is in
    // the catalog and downloaded.
    open.add("later", ModelType::Llm, "test", {"on-demand"});
    EXPECT_EQ(job_error_of([&] { open.call(&OpProviders::load, {{"model", "later"}}); }).first, 400);
    // Both the first attempt and the retry have to fail for the error to come out; with 1 the
    // retry would succeed. The backend's own text is then passed on with 500.
    open.script("chat")->failures = 2;  // the router retries once
    EXPECT_EQ(job_error_of([&] {
                  open.call(&OpProviders::load, {{"model", "chat"}, {"llamacpp_args", "-t 2"}});
              }),
              std::make_pair(500, std::string("backend exploded")));
}

TEST(JobOpsLoad, AnInterruptedLoadStaysLoadedAndRecorded) {
    JobOpsHarness h;
    h.add("slow");
    // The load takes 300 ms and the flag is raised after 100 ms, so the interruption arrives while
    // the backend is still starting.
    h.script("slow")->load_ms = 300;
    std::atomic<bool> cancel{false};
    // Without the slot the load would not be recorded for any job, and the last check would find
    // no entry.
    ASSERT_TRUE(h.ops.acquire_exclusive_slot("job-1", &cancel));
    std::thread interrupt([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    // The step fails with 499 although the backend finished loading. That is why the record
    // matters: a later reconcile finds the model by it and can unload it.
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::load, {{"model", "slow"}}, cancel);
              }),
              std::make_pair(499, std::string("interrupted")));
    // The thread refers to the local flag, so it has to end before the flag goes out of scope.
    interrupt.join();
    h.ops.release_exclusive_slot();
    EXPECT_TRUE(h.router->is_model_loaded("slow"));
    ASSERT_TRUE(h.states->state_of("job-1"));
    EXPECT_EQ(h.states->state_of("job-1")->loaded.at("slow"), (ojson{{"pid", h.router->get_model_pid("slow")}}));
}

TEST(JobOpsUnload, UnloadsOneOrEveryModelAndIgnoresOnesNotLoaded) {
    JobOpsHarness h;
    h.add("a");
    h.add("b");
    h.call(&OpProviders::load, {{"model", "a"}});
    h.call(&OpProviders::load, {{"model", "b"}});
    // Unloading a name that is not loaded succeeds with the same empty object as a real unload, so
    // a cleanup step can run twice.
    EXPECT_EQ(h.call(&OpProviders::unload, {{"model", "nope"}}), ojson::object());
    EXPECT_EQ(h.call(&OpProviders::unload, {{"model", "a"}}), ojson::object());
    EXPECT_FALSE(h.router->is_model_loaded("a"));
    EXPECT_TRUE(h.router->is_model_loaded("b"));
    // Params that are not an object carry no name and are not an error. They mean the same as an
    // object without `model`.
    EXPECT_EQ(h.call(&OpProviders::unload, ordered("[]")), ojson::object()) << "no name: every model";
    EXPECT_EQ(h.router->loaded_count(), 0u);
}

TEST(JobOpsChat, BackendErrorsFail424) {
    JobOpsHarness h;
    h.add("m");
    h.call(&OpProviders::load, {{"model", "m"}});
    // The three shapes a backend error can take: an object with a message, a plain string, and an
    // object without a message, which falls back to the operation's name.
    struct Case {
        json answer;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{{{"error", {{"message", "context too long"}}}}, "context too long"},
                                           {{{"error", "plain"}}, "plain"},
                                           {{{"error", json::object()}}, "chat failed"}}) {
        // The script refers to the loop's case, so it is valid for this round alone; the
        // assignment after the loop replaces it before the next call.
        h.script("m")->answer = [&](WrappedServer&) { return c.answer; };
        EXPECT_EQ(job_error_of([&] { h.call(&OpProviders::chat, {{"model", "m"}}); }), std::make_pair(424, c.message));
    }
    // The reply was plain json with sorted keys, so `choices` comes before `z` in the ordered
    // result.
    h.script("m")->answer = [](WrappedServer&) { return json{{"z", 1}, {"choices", json::array()}}; };
    EXPECT_EQ(h.call(&OpProviders::chat, {{"model", "m"}}).dump(), R"({"choices":[],"z":1})");
}

TEST(JobOpsImages, EditsGetTheirImagesLaidOutAndEveryResultItsSize) {
    JobOpsHarness h;
    // The recipe "media" makes the harness build a MediaTestServer, whose script records the last
    // request and operation.
    h.add("painter", ModelType::Image, "media");
    h.call(&OpProviders::load, {{"model", "painter"}});
    const ojson generated = h.call(&OpProviders::image_generations, {{"model", "painter"}, {"prompt", "a cat"}});
    // The count comes from the text: 8 characters stand for 6 bytes, less 1 for the padding.
    EXPECT_EQ(generated["size"], 5u) << "aW1hZ2U= decodes to 5 bytes";
    EXPECT_EQ(h.media("painter")->last_operation(), "image_generations");

    h.call(&OpProviders::image_edits, {{"model", "painter"}, {"image", "data:image/jpeg;base64,SlBH"}});
    EXPECT_EQ(h.media("painter")->last_request()["image_data"], "SlBH");
    EXPECT_EQ(h.media("painter")->last_request()["image_content_type"], "image/jpeg");
    // Variations go through the same edit-mode layout as edits. Bare base64 has no type to read,
    // but the default file name is still filled in.
    h.call(&OpProviders::image_variations, {{"model", "painter"}, {"image", "UE5H"}});
    EXPECT_EQ(h.media("painter")->last_request()["image_filename"], "image.png");

    h.media("painter")->image_reply = {{"error", {{"message", "out of memory"}}}};
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::image_generations, {{"model", "painter"}});
              }),
              std::make_pair(424, std::string("out of memory")));
    // The scripted reply is still the "out of memory" error. Getting 400 instead of 424 shows that
    // the input is refused before the backend's answer counts.
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::image_edits, {{"model", "painter"}, {"image", "data:,x"}});
              }),
              std::make_pair(400, std::string("image must be base64 or a base64 data URI")));

    // The flag is up before the call starts, and the unchanged counter shows that the backend was
    // not reached at all.
    std::atomic<bool> cancel{true};
    const int calls = h.media("painter")->calls;
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::image_generations, {{"model", "painter"}}, cancel);
              }),
              std::make_pair(499, std::string("interrupted")));
    EXPECT_EQ(h.media("painter")->calls, calls) << "not called once interrupted";
}

TEST(JobOpsSpeech, SpeechIsCollectedWholeWithItsFormat) {
    JobOpsHarness h;
    h.add("voice", ModelType::Tts, "media");
    h.add("painter", ModelType::Image, "media");
    h.call(&OpProviders::load, {{"model", "voice"}});
    h.media("voice")->speech_formats = {"wav", "pcm"};
    // The job result is one whole file, so `stream` and `stream_format` have no meaning here and
    // are taken out of the request, as is a voice that is empty.
    const ojson result = h.call(&OpProviders::audio_speech, {{"model", "voice"},
                                                             {"input", "hi"},
                                                             {"voice", ""},
                                                             {"stream", true},
                                                             {"stream_format", "sse"},
                                                             {"response_format", "wav"}});
    // 24 characters with two of padding stand for 18 - 2 = 16 bytes, the `size` given. There is no
    // `headers` key for wav.
    EXPECT_EQ(result.dump(), R"({"data":"UklGRi1hdWRpby1ieXRlcw==","mime_type":"audio/wav","size":16,)"
                             R"("response_format":"wav"})");
    const json sent = h.media("voice")->last_request();
    EXPECT_FALSE(sent.contains("voice")) << "an empty voice is not sent";
    EXPECT_FALSE(sent.contains("stream"));
    EXPECT_FALSE(sent.contains("stream_format"));
    EXPECT_EQ(sent["response_format"], "wav");

    // For pcm the backend's own content type and headers are used. A job result has no HTTP
    // headers, so they are carried inside the JSON, where a reader needs the sample rate to play
    // raw samples.
    h.media("voice")->pcm_info = {"audio/pcm", {{"X-Sample-Rate", "24000"}}};
    EXPECT_EQ(h.call(&OpProviders::audio_speech, {{"model", "voice"}, {"response_format", "pcm"}})["headers"],
              (ojson{{"X-Sample-Rate", "24000"}}));
    // The model offers wav and pcm. With no format asked for, the default of mp3 is not among
    // them, so the first entry is taken instead of failing.
    EXPECT_EQ(h.call(&OpProviders::audio_speech, {{"model", "voice"}})["response_format"], "wav")
        << "the model's first format when it lacks mp3";

    struct Case {
        ojson params;
        std::pair<int, std::string> failure;
    };
    // Neither "nobody" nor "painter" is loaded: the first is unknown to the catalog, the second is
    // refused on its catalog type.
    for (const Case& c : std::vector<Case>{
             {{{"model", "voice"}, {"response_format", "flac"}},
              {400, "response_format 'flac' is not supported by this model (supported: wav, pcm)"}},
             {{{"model", "nobody"}}, {404, "unknown model 'nobody'"}},
             {{{"model", "painter"}}, {400, "model 'painter' is not a text-to-speech model"}},
         })
        EXPECT_EQ(job_error_of([&] { h.call(&OpProviders::audio_speech, c.params); }), c.failure) << c.params.dump();
    // A backend that ends without sending a byte is reported as 502, a bad answer, and not as an
    // empty file.
    h.media("voice")->audio_chunks = {};
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::audio_speech, {{"model", "voice"}});
              }),
              std::make_pair(502, std::string("audio_speech produced no output")));
}

TEST(JobOpsAudio, GenerationsCheckTheFormatAndTheModelType) {
    JobOpsHarness h;
    h.add("music", ModelType::AudioGeneration, "media");
    h.add("voice", ModelType::Tts, "media");
    h.call(&OpProviders::load, {{"model", "music"}});
    // With no response_format in the params and no formats listed by the model, the result is wav.
    EXPECT_EQ(h.call(&OpProviders::audio_generations, {{"model", "music"}, {"prompt", "drums"}})["mime_type"],
              "audio/wav");
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::audio_generations, {{"model", "music"}, {"response_format", "xyz"}});
              }),
              std::make_pair(400, std::string("Unsupported audio format requested: 'xyz'")))
        << "a model that lists no formats";
    // "voice" makes audio too, but as text-to-speech. The two audio operations do not accept each
    // other's models, and this one is refused without having been loaded.
    EXPECT_EQ(job_error_of([&] {
                  h.call(&OpProviders::audio_generations, {{"model", "voice"}});
              }),
              std::make_pair(400, std::string("model 'voice' is not an audio-generation model")));
}

TEST(JobOpsModel3d, TheImageIsStrippedAndTheResultIsGlb) {
    JobOpsHarness h;
    h.add("sculptor", ModelType::Mesh, "media");
    h.call(&OpProviders::load, {{"model", "sculptor"}});
    // The length is passed because the literal contains zero bytes, at which a plain C string
    // would end. Two chunks of 4 bytes make the `size` of 8 below, so zeros must survive the
    // gathering and the encoding.
    h.media("sculptor")->audio_chunks = {"glTF", std::string("\x02\0\0\0", 4)};
    const ojson result =
        h.call(&OpProviders::model_3d_generations, {{"model", "sculptor"}, {"image", "data:image/png;base64,UE5H"}});
    // The format is fixed: nothing in the params names it, and the result still says glb.
    EXPECT_EQ(result.dump(), R"({"data":"Z2xURgIAAAA=","mime_type":"model/gltf-binary","size":8,)"
                             R"("response_format":"glb"})");
    // This operation uses plain mode, so the backend finds the bare payload in `image` itself and
    // not in image_data.
    EXPECT_EQ(h.media("sculptor")->last_request()["image"], "UE5H");
}

TEST(JobOpsModels, ListAndLookUp) {
    JobOpsHarness h;
    // Added in reverse, so that the sorted list below cannot be the order of adding.
    h.add("b");
    h.add("a");
    const ojson list = h.ops.models();
    // `data` comes before `object` because the keys are sorted.
    EXPECT_EQ(list.begin().key(), "data");
    EXPECT_EQ(list["object"], "list");
    ASSERT_EQ(list["data"].size(), 2u);
    EXPECT_EQ(list["data"][0]["id"], "a");
    EXPECT_EQ(h.ops.model("a")["id"], "a");
    // An unknown name gives null instead of an error, which leaves it to the caller to decide what
    // a missing model means.
    EXPECT_TRUE(h.ops.model("nope").is_null());
}

// Video results are files and not base64 in the answer, so these tests point the cache at a
// temporary directory, let the operation reserve a name and store the clip, and then look at the
// disk and at the video store's reservations.
class JobOpsVideo : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any generation: clips are stored under the cache directory, in its "videos"
        // folder.
        utils::set_cache_dir_override(dir_.str());
        h_.add("movie", ModelType::Video, "media", {"video"});
        h_.add("painter", ModelType::Image, "media", {"image"});
    }
    void TearDown() override {
        // The cleanup has to come before the override is taken away, while the store still
        // resolves to the temporary directory. The empty snapshot names no clip to keep.
        video_store::clean_up([] { return video_store::CleanupSnapshot{}; });
        utils::set_cache_dir_override("");
    }
    ojson generate(const ojson& params, const std::atomic<bool>& cancel) {
        // Every generation runs for the same job id, "job-v", and without the exclusive slot.
        return h_.ops.generate_video(params, "job-v", cancel);
    }
    // Counts the entries of the videos folder. A folder that does not exist yet sets `error` and
    // counts as 0, which is the normal case when nothing was stored.
    std::size_t clips() const {
        std::error_code error;
        std::size_t n = 0;
        for (std::filesystem::directory_iterator it(dir_ / "videos", error), end; !error && it != end; ++it) ++n;
        return n;
    }

    // Declared before the harness and so destroyed after it: the harness unloads its models while
    // the directory still exists.
    testing::ScopedTempDir dir_;
    JobOpsHarness h_;
    std::atomic<bool> clear_{false};
};

TEST_F(JobOpsVideo, AClipIsStoredUnderTheReservedName) {
    // "../x" is not a valid clip name. It must not reach the file system, and it does not fail the
    // step either: the store gives a fresh name in its place.
    const ojson result =
        generate({{"model", "movie"}, {"prompt", "waves"}, {"fps", 24.0}, {"clip_file", "../x"}}, clear_);
    ASSERT_TRUE(result.contains("clip_file")) << result.dump();
    const std::string clip = result["clip_file"].get<std::string>();
    EXPECT_TRUE(video_store::is_valid_file_name(clip)) << "a fresh name, not the one asked for";
    // The encoded clip is dropped from the answer once its bytes are in the file, so the job's
    // result stays small.
    EXPECT_FALSE(result.contains("b64_json"));
    std::string bytes;
    ASSERT_TRUE(video_store::read_clip(clip, bytes));
    EXPECT_EQ(bytes, "video");
    EXPECT_EQ(h_.media("movie")->last_request()["fps"], 24) << "checked and normalised before it is sent";
    EXPECT_TRUE(h_.router->is_model_loaded("movie")) << "loaded by the operation";
}

TEST_F(JobOpsVideo, FailuresReleaseTheReservationAndStoreNothing) {
    // A name of the form the store accepts, so it is reserved as asked and the test can tell
    // afterwards whether that very name is free again.
    const std::string wanted = "video-" + std::string(32, '7');
    struct Case {
        json reply;
        std::pair<int, std::string> failure;
    };
    // An empty reply, a clip name that points elsewhere and one that is not a string all count as
    // no clip. The last three are backend errors, and the number falls back to the general
    // message.
    for (const Case& c : std::vector<Case>{
             {json::object(), {424, "video generation returned no clip"}},
             {{{"clip_file", "../../etc/passwd"}}, {424, "video generation returned no clip"}},
             {{{"clip_file", 7}}, {424, "video generation returned no clip"}},
             {{{"error", {{"message", "out of memory"}}}}, {424, "out of memory"}},
             {{{"error", "bad prompt"}}, {424, "bad prompt"}},
             {{{"error", 5}}, {424, "video generation failed"}},
         }) {
        h_.media("movie")->video_reply = c.reply;
        EXPECT_EQ(job_error_of([&] {
                      generate({{"model", "movie"}, {"clip_file", wanted}}, clear_);
                  }),
                  c.failure)
            << c.reply.dump();
        // Reserving the same name again returns it only if the failed generation gave it back. The
        // probe's own reservation is then released, since the next round asks for that name too.
        EXPECT_EQ(video_store::reserve_output(wanted, "probe"), wanted) << "released: " << c.reply.dump();
        video_store::release_reservation(wanted);
    }
    EXPECT_EQ(clips(), 0u);
    // A bad parameter is the caller's mistake and gives 400, unlike the 424 of the backend
    // failures above.
    EXPECT_EQ(job_error_of([&] {
                  generate({{"model", "movie"}, {"fps", 0}}, clear_);
              }),
              std::make_pair(400, std::string("'fps' is out of range")));
}

TEST_F(JobOpsVideo, ANonVideoModelIsRefusedBeforeAnyLoad) {
    // The type comes from the catalog. The load counter stays at 0, so a wrong name does not cost
    // a model load or push out one that is running.
    EXPECT_EQ(job_error_of([&] {
                  generate({{"model", "painter"}}, clear_);
              }),
              std::make_pair(400, std::string("model 'painter' is not a video model")));
    EXPECT_EQ(h_.media("painter")->loads, 0);
}

TEST_F(JobOpsVideo, AnInterruptedGenerationUnloadsWhatItLoadedUnlessTheBackendSettled) {
    std::atomic<bool> cancel{false};
    // The order matters. The unsettled round unloads the model, so the settled round has to load
    // it again; that one keeps it, and the last part of the test relies on finding it loaded.
    for (const bool settled : {false, true}) {
        // The backend raises the job's flag and then answers with an error, as one that was
        // cancelled would. The step must report 499 and not 424 with the backend's text.
        h_.media("movie")->video = [&](const json&, const std::atomic<bool>*) {
            cancel = true;
            json error = {{"message", "video generation canceled"}};
            // backend_job_settled tells that the backend has finished with the cancelled work.
            // Without it the backend may still be busy, and unloading the model is what ends that.
            if (settled) error["details"] = {{"backend_job_settled", true}};
            return json{{"error", error}};
        };
        // The first round left the flag raised, which would interrupt the second before it reached
        // the backend.
        cancel = false;
        EXPECT_EQ(job_error_of([&] {
                      generate({{"model", "movie"}}, cancel);
                  }),
                  std::make_pair(499, std::string("interrupted")))
            << settled;
        EXPECT_EQ(h_.router->is_model_loaded("movie"), settled) << "settled: " << settled;
    }
    // A model that was loaded before stays loaded.
    cancel = false;
    // This reply carries no settled detail, so by the rule above the model would be unloaded. It
    // stays because this call found it running and did not load it.
    h_.media("movie")->video = [&](const json&, const std::atomic<bool>*) {
        cancel = true;
        return json{{"error", "canceled"}};
    };
    EXPECT_EQ(job_error_of([&] { generate({{"model", "movie"}}, cancel); }).first, 499);
    EXPECT_TRUE(h_.router->is_model_loaded("movie"));
    EXPECT_EQ(clips(), 0u);
}

}  // namespace
}  // namespace nimbo
