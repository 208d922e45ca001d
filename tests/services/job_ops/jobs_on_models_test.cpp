// Jobs on real children: the tiny llama model on the real llama-server
// (load, chat, unload; the exclusive slot; an interrupted job's models
// unloaded and reloaded on resume), and the media operations against the
// stand-ins of the media children, with the clips of video jobs in the video
// store.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>

#include "server/jobs/job_media.h"
#include "server/services/video_store.h"
#include "server/utils/json/json_file.h"
#include "server/utils/process/process_manager.h"
#include "tests/services/job_ops/jobs_on_models_harness.h"
#include "tests/support/image_headers.h"

namespace nimbo {
namespace {

using jobs::JobStatus;
using jobs::ojson;
using jobs::StepStatus;
using testing::JobsOnModels;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A bare step object without brackets or a trailing comma, since the tests splice it into a larger
// array. Its id is what output_of looks up, and its ctx_size of 512 is the value checked in the
// load's output and again in the options restored after a resume.
constexpr const char* kTinyLoad =
    R"({"id": "load", "op": "load", "params": {"model": "tiny", "llamacpp_backend": "system", "ctx_size": 512,
        "llamacpp_args": "-t 2"}})";
// Three tokens are enough to prove that the model answers; the tests look only for "choices" in
// the output, not at the text.
constexpr const char* kTinyChat =
    R"({"id": "chat", "op": "chat", "params": {"model": "tiny", "max_completion_tokens": 3,
        "messages": [{"role": "user", "content": "Hello"}]}})";

// Signal 0 delivers nothing and only asks whether the process exists. The guard matters because
// kill takes 0 and negative numbers as process groups, so a pid of 0 would report this test's own
// group as alive. A child that has exited but has not been reaped still counts as alive, so
// waiting for false also waits for the reaping.
bool process_alive(int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The job is watched from outside during its sleep step: which child it owns, what was there
// before it, and whether another caller is kept out. The outputs are read once it has completed.
TEST_F(JobsOnModels, ALoadChatUnloadJobRunsOnLlamaServerAndHoldsTheSlot) {
    if (!add_tiny_llama()) GTEST_SKIP() << testing::llama_tools_missing();
    // Loaded before the job is created, so that the job finds a model it does not own; this is the
    // one entry expected in pins further down.
    router_->load_model("bystander", models_.get_model_info("bystander"), {});
    // The sleep sits between chat and unload, giving a window of 2000 ms in which the model is
    // loaded and the job still running. The checks up to the 300 ms pause have to fit into it.
    const std::string id = run("llama", std::string("[") + kTinyLoad + "," + kTinyChat +
                                            R"(, {"id": "hold", "op": "sleep", "params": {"ms": 2000}},
                             {"id": "unload", "op": "unload", "params": {"model": "tiny"}}])");
    // Load and chat come earlier in the list, so once this step runs the child exists and its pid
    // can be read.
    wait_step_running(id, "hold");

    // The job's own child, recorded with its process id.
    const std::optional<jobs::JobModelState> state = states_->state_of(id);
    ASSERT_TRUE(state);
    const int32_t pid = router_->get_model_pid("tiny");
    EXPECT_TRUE(process_alive(pid));
    // The whole entry is compared: while the job runs it holds the pid and nothing else. The
    // "options" member that the interrupt test waits for is not there yet.
    EXPECT_EQ(state->loaded.at("tiny"), (ojson{{"pid", pid}}));
    EXPECT_EQ(state->pins, (std::map<std::string, bool>{{"bystander", false}}));

    // Another request waits while the job holds the exclusive slot.
    std::atomic<bool> answered{false};
    // The explicit launch policy is needed: a deferred call would not start before get(), and the
    // flag would stay false without any waiting for the slot. The future is declared after the
    // flag, so it is destroyed first and its destructor joins the thread before the captured flag
    // goes.
    auto other = std::async(std::launch::async, [&] {
        const json answer = router_->image_generation({{"model", "bystander"}, {"prompt", "x"}}, CallRecord::none());
        answered = true;
        return answer;
    });
    // Well within the 2000 ms hold, so an answer that arrived by now would have been served beside
    // the job.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answered) << "served while the job held the slot";
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    // The waiting request was delayed, not refused: it gets its image after the job has ended.
    EXPECT_TRUE(other.get().contains("data"));

    const ojson loaded = output_of(job, "load");
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["backend"], "system");
    EXPECT_EQ(loaded["ctx_size"], 512);
    EXPECT_TRUE(output_of(job, "chat").contains("choices")) << output_of(job, "chat").dump();
    EXPECT_FALSE(router_->is_model_loaded("tiny"));
    // Polled, because the process may take a moment to disappear after the router has dropped the
    // model.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_FALSE(states_->state_of(id)) << "forgotten once finished";
}

// The interrupt lands in a sleep step placed between load and chat. Chat therefore has not run
// before the resume, and its output at the end can come only from the reloaded model.
TEST_F(JobsOnModels, AnInterruptedJobUnloadsItsModelsAndReloadsThemOnResume) {
    if (!add_tiny_llama()) GTEST_SKIP() << testing::llama_tools_missing();
    router_->load_model("bystander", models_.get_model_info("bystander"), {});
    const std::string id =
        run("llama", std::string("[") + kTinyLoad + R"(, {"id": "wait", "op": "sleep", "params": {"ms": 3000}},)" +
                         kTinyChat + "]");
    wait_step_running(id, "wait");
    const int32_t first_pid = router_->get_model_pid("tiny");
    ASSERT_TRUE(process_alive(first_pid));
    ASSERT_TRUE(manager_->interrupt(id));
    wait_status(id, JobStatus::Interrupted);

    // The reconcile hook unloads the job's own model, then records what it ran with.
    ojson record;
    // Polled, because the state is completed after the job already shows as interrupted. The
    // record starts as null, for which contains() is false, and it keeps the last entry seen, so
    // the failure message shows how far the hook came.
    EXPECT_TRUE(eventually([&] {
        const std::optional<jobs::JobModelState> state = states_->state_of(id);
        if (state && state->loaded.contains("tiny")) record = state->loaded.at("tiny");
        return record.contains("options");
    })) << record.dump();
    // One look is enough here: the options just awaited are recorded after the unload.
    EXPECT_FALSE(router_->is_model_loaded("tiny")) << "the job's own model goes";
    EXPECT_TRUE(eventually([&] { return !process_alive(first_pid); }));
    EXPECT_TRUE(router_->is_model_loaded("bystander")) << "loaded before the job: left alone";
    EXPECT_EQ(record["options"]["ctx_size"], 512);

    ASSERT_TRUE(manager_->resume(id));
    // The interrupted step is run again from its start, giving a second window of 3000 ms in which
    // the new child can be inspected.
    wait_step_running(id, "wait");
    const int32_t second_pid = router_->get_model_pid("tiny");
    EXPECT_TRUE(process_alive(second_pid)) << "reloaded before the job goes on";
    EXPECT_NE(second_pid, first_pid);
    EXPECT_EQ(router_->get_loaded_recipe_options("tiny").get("ctx_size"), 512) << "with the options it ran with";
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    EXPECT_TRUE(output_of(job, "chat").contains("choices"));
}

// Chains the image operations through their outputs: the two generated images feed the edit, and
// the first also feeds the variation. The edit gets its image as a data URI and its mask as plain
// base64, so both spellings of an input are covered.
TEST_F(JobsOnModels, ImageJobsRunOnTheSdServerStandIn) {
    // A reference names a step id and then a path into its output, with numbers as array indexes:
    // ${gen.data.1.b64_json} is the text of the second image. The step referred to has to come
    // earlier in the list.
    const std::string id = run("images", R"([
        {"id": "load", "op": "load", "params": {"model": "painter"}},
        {"id": "gen", "op": "image_generations", "params": {"model": "painter", "prompt": "a cat", "size": "16x16", "n": 2}},
        {"id": "edit", "op": "image_edits",
         "params": {"model": "painter", "prompt": "a hat", "image": "data:image/png;base64,${gen.data.0.b64_json}",
                    "mask": "${gen.data.1.b64_json}"}},
        {"id": "vary", "op": "image_variations", "params": {"model": "painter", "image": "${gen.data.0.b64_json}"}},
        {"id": "unload", "op": "unload", "params": {"model": "painter"}}])");
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    const ojson generated = output_of(job, "gen");
    ASSERT_EQ(generated["data"].size(), 2u) << generated.dump();
    const std::string png = utils::base64_decode(generated["data"][0]["b64_json"].get<std::string>());
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(generated["size"], 2 * png.size());
    EXPECT_EQ(output_of(job, "edit")["data"].size(), 1u);

    const std::vector<json> forms = media_.requests("sd-server");
    // One request for each image operation, in step order: both images of the first step were
    // asked for in a single request.
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[0]["json"]["prompt"], "a cat <sd_cpp_extra_args>null</sd_cpp_extra_args>");
    const json edit = forms[1]["form"];
    // The size counts the value's characters: "a hat " is 6, the opening tag 19, null 4 and the
    // closing tag 20, together 49. The parts are checked by position, so their order in the form
    // matters to this test.
    EXPECT_EQ(edit[0], (json{{"name", "prompt"},
                             {"filename", nullptr},
                             {"content_type", nullptr},
                             {"size", 49},
                             {"value", "a hat <sd_cpp_extra_args>null</sd_cpp_extra_args>"}}));
    EXPECT_EQ(edit[2]["name"], "image[]");
    EXPECT_EQ(edit[2]["size"], png.size()) << "the data URI's payload, decoded";
    EXPECT_EQ(edit[3]["name"], "mask");
    // The variation step gives no prompt, so the word "variation" stands in its place.
    EXPECT_EQ(forms[2]["form"][0]["value"], "variation <sd_cpp_extra_args>null</sd_cpp_extra_args>");
    // The recorded argv begins with the first argument and leaves out the program's own name; the
    // other launch checks index it the same way.
    EXPECT_EQ(media_.launches("sd-server").at(0)["argv"][0], "--listen-port");
    EXPECT_FALSE(router_->is_model_loaded("painter"));
}

// Three children are loaded in one job and then used in turn. Whatever a step asks for, the song
// even with "stream", its output is one complete base64 WAV with its MIME type.
TEST_F(JobsOnModels, SpeechSoundAndMusicComeFromTheirChildrenAsWav) {
    const std::string id = run("audio", R"([
        {"id": "load speaker", "op": "load", "params": {"model": "speaker"}},
        {"id": "load foley", "op": "load", "params": {"model": "foley"}},
        {"id": "load composer", "op": "load", "params": {"model": "composer"}},
        {"id": "speech", "op": "audio_speech", "params": {"model": "speaker", "input": "good evening",
         "response_format": "wav"}},
        {"id": "sound", "op": "audio_generations", "params": {"model": "foley", "prompt": "rain", "duration": 0.5}},
        {"id": "song", "op": "audio_generations", "params": {"model": "composer", "prompt": "piano",
         "lyrics": "la la", "stream": true}}])");
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    for (const char* step : {"speech", "sound", "song"}) {
        const ojson output = output_of(job, step);
        EXPECT_EQ(output["mime_type"], "audio/wav") << step << ": " << output.dump().substr(0, 300);
        EXPECT_TRUE(utils::base64_decode(output.value("data", "")).starts_with("RIFF")) << step;
    }
    EXPECT_EQ(media_.launches("moss-tts").at(0)["argv"].at(0), "--model");
    // The comparison is exact: the prompt is sent twice, as caption and as description, and the
    // model's name is not passed on.
    EXPECT_EQ(media_.requests("ts-server").at(0)["json"],
              json({{"caption", "rain"}, {"description", "rain"}, {"duration", 0.5}}));
    // Only the POST requests submit work, so the filter keeps status polls out of the list of
    // stages.
    std::vector<std::string> stages;
    for (const json& request : media_.requests("ace-server"))
        if (request["method"] == "POST") stages.push_back(request["path"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"/lm", "/synth"})) << "the lyrics went through the lm stage";
}

// Two ways of stopping a child are covered: the music child holds a submitted job that is polled,
// so the polling must end, while the mesh child works inside one open request, which must be
// aborted.
TEST_F(JobsOnModels, InterruptingAMusicOrMeshJobStopsTheChildsWork) {
    // With 120 seconds of work neither child can finish by itself before the interrupt arrives.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"job_seconds", 120}},
                       {{"service", "trellis"}, {"path", "/generate"}, {"work_seconds", 120}}});
    const std::string image = utils::base64_encode(testing::png_header(2, 2));
    const std::string song = run("song", R"([{"id": "load", "op": "load", "params": {"model": "composer"}},
        {"id": "song", "op": "audio_generations", "params": {"model": "composer", "prompt": "drums"}}])");
    // Counts the recorded status requests so far; each comparison adds 0 or 1.
    const auto polls = [&] {
        size_t n = 0;
        for (const json& request : media_.requests("ace-server"))
            n += request["path"].get<std::string>().starts_with("/job?");
        return n;
    };
    wait_step_running(song, "song");
    // A running step may not have submitted anything yet. Waiting for the first poll makes sure
    // that the interrupt meets a job the child already holds.
    EXPECT_TRUE(eventually([&] { return polls() >= 1; })) << "submitted and polled";
    ASSERT_TRUE(manager_->interrupt(song));
    wait_status(song, JobStatus::Interrupted);
    // The count is taken after the job has stopped; the pause then gives any leftover poller time
    // to show itself by raising it.
    const size_t asked = polls();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(polls(), asked) << "the job was still polled";

    // The third argument supplies the job's inputs, from which ${inputs.image} is filled. Here the
    // image is plain base64; the GLB test sends the same bytes as a data URI.
    const std::string mesh = run("mesh", R"([{"id": "load", "op": "load", "params": {"model": "sculptor"}},
        {"id": "mesh", "op": "model_3d_generations", "params": {"model": "sculptor", "image": "${inputs.image}"}}])",
                                 {{"image", image}});
    EXPECT_TRUE(eventually([&] { return media_.requests("trellis").size() == 1; }));
    ASSERT_TRUE(manager_->interrupt(mesh));
    wait_status(mesh, JobStatus::Interrupted);
    EXPECT_TRUE(eventually([&] { return media_.aborts("trellis").size() == 1; })) << "the child went on";
}

// Follows one mesh from the job's input to the child's form and back. Numbers travel as form text,
// so the seed 7 arrives as "7".
TEST_F(JobsOnModels, AThreeDimensionalModelComesBackAsGlbFromTheTrellisStandIn) {
    const std::string image = utils::base64_encode(testing::png_header(2, 2));
    const std::string id = run("mesh", R"([
        {"id": "load", "op": "load", "params": {"model": "sculptor"}},
        {"id": "mesh", "op": "model_3d_generations",
         "params": {"model": "sculptor", "image": "data:image/png;base64,${inputs.image}", "seed": 7}}])",
                               {{"image", image}});
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    const ojson mesh = output_of(job, "mesh");
    EXPECT_EQ(mesh["mime_type"], "model/gltf-binary");
    EXPECT_EQ(mesh["response_format"], "glb");
    const std::string glb = utils::base64_decode(mesh["data"].get<std::string>());
    EXPECT_TRUE(glb.starts_with("glTF"));
    EXPECT_EQ(mesh["size"], glb.size());
    const json form = media_.requests("trellis").at(0)["form"];
    EXPECT_EQ(form[0]["filename"], "input.png");
    EXPECT_EQ(form[0]["size"], testing::png_header(2, 2).size()) << "the data URI's payload, decoded";
    EXPECT_EQ(form[1]["value"], "7");
    // The port differs from run to run, so the expected list takes it from the launch itself,
    // where it is the sixth argument; the remaining arguments are fixed.
    EXPECT_EQ(media_.launches("trellis").at(0)["argv"],
              json({"--models", dir_.str(), "--host", "127.0.0.1", "--port",
                    media_.launches("trellis").at(0)["argv"][5], "--res", "512"}));
}

// One job covers both outcomes: the first speech step succeeds, and the second fails and with it
// the job. The output of a finished step stays readable in the failed record.
TEST_F(JobsOnModels, SpeechComesBackWholeFromTheKokoroChild) {
    const testing::ScopedEnv koko{"NIMBARI_KOKORO_CPU_BIN", media_.koko_program().string()};
    // The checkpoint of this recipe is the index, and the file names inside it are relative to its
    // directory: "kokoro.onnx" reaches the child as the full path beside index.json, as the launch
    // check below shows.
    const std::filesystem::path index = dir_ / "kokoro" / "index.json";
    testing::write_file(index, R"({"model": "kokoro.onnx", "voices": "voices.bin"})");
    add({.name = "narrator", .recipe = "kokoro", .labels = {"tts"}, .type = ModelType::Tts}, index.string());
    const std::string id = run("speech", R"([
        {"id": "load", "op": "load", "params": {"model": "narrator"}},
        {"id": "say", "op": "audio_speech",
         "params": {"model": "narrator", "input": "four words of speech", "voice": "af_sky",
                    "response_format": "wav", "stream": true, "stream_format": "audio"}},
        {"id": "quiet", "op": "audio_speech", "params": {"model": "narrator", "input": " ", "response_format": "wav"}}])");
    const jobs::JobRecord job = wait_status(id, JobStatus::Failed);

    // Four words are 0.4 s of the child's 24 kHz 16-bit samples, collected whole as its WAV.
    const ojson said = output_of(job, "say");
    EXPECT_EQ(said["mime_type"], "audio/wav") << said.dump().substr(0, 400);
    EXPECT_EQ(said["response_format"], "wav");
    const std::string wav = utils::base64_decode(said["data"].get<std::string>());
    EXPECT_TRUE(wav.starts_with("RIFF"));
    // A 44-byte WAV header, then 2400 samples (0.1 s at 24 kHz) of 2 bytes for each of the 4
    // words: 44 + 19200 = 19244 bytes.
    EXPECT_EQ(wav.size(), 44u + 4 * 2400 * 2);
    EXPECT_EQ(said["size"], wav.size());

    // The blank input of the last step never reaches the child.
    const std::vector<json> asked = media_.requests("koko");
    ASSERT_EQ(asked.size(), 1u);
    // The child is asked for its own fixed model name, not for "narrator", under which the model
    // is registered.
    EXPECT_EQ(asked[0]["json"]["model"], "kokoro");
    EXPECT_EQ(asked[0]["json"]["voice"], "af_sky");
    EXPECT_EQ(asked[0]["json"]["response_format"], "wav");
    EXPECT_FALSE(asked[0]["json"].contains("stream")) << "a job's media is collected whole, never streamed";
    EXPECT_EQ(media_.launches("koko").at(0)["argv"][1], (dir_ / "kokoro" / "kokoro.onnx").string());

    // A blank input fails the step in the speech route's words.
    EXPECT_EQ(job.cursor, "quiet");
    EXPECT_NE(job.error.find("Invalid value for 'input': the text to speak is empty"), std::string::npos) << job.error;
}

// Two limits apply one after the other, and the error text tells which was hit. The sizes are
// chosen on both sides of each boundary, so a change in what is counted shows up as the wrong
// message or the wrong status.
TEST_F(JobsOnModels, TheMediaLimitsPerOperationAndPerJobEachNameThemselves) {
    // A job making one image of that many bytes, once it has the status.
    const auto image_job = [&](uint64_t bytes, JobStatus status) {
        media_.set_faults({{{"service", "sd-server"}, {"path", "/v1/images/generations"}, {"image_bytes", bytes}}});
        return wait_status(run("image", R"([
            {"id": "load", "op": "load", "params": {"model": "painter"}},
            {"id": "image", "op": "image_generations", "params": {"model": "painter", "prompt": "a"}}])"),
                           status);
    };
    const std::string job_limit =
        "image_generations output would exceed the per-job media store limit of 16777216 bytes";
    const std::string operation_limit = "image_generations output exceeds the job media output limit of 8388608 bytes";

    // The operation's limit counts decoded bytes: 8 MiB passes it (then fails the job's), one more does not.
    for (const auto& [bytes, error] :
         std::vector<std::pair<uint64_t, std::string>>{{8388608, job_limit}, {8388609, operation_limit}}) {
        const jobs::JobRecord job = image_job(bytes, JobStatus::Failed);
        EXPECT_EQ(job.error, error) << bytes;
        EXPECT_EQ(job.cursor, "image");
    }

    // The job's limit counts what its record stores: the output's text, twice (output and context). The
    // largest image whose record stays within 16 MiB passes, one byte more (4 more of base64) does not.
    const ojson small = output_of(image_job(100000, JobStatus::Completed), "image");
    ASSERT_EQ(small["size"], 100000u) << small.dump().substr(0, 400);
    const uint64_t overhead = jobs::approx_size(small) - small["data"][0]["b64_json"].get<std::string>().size();
    // Half the limit for each of the two copies, less the overhead, rounded down to whole groups
    // of 4 characters, each holding 3 bytes. With an overhead of 100, for example, 8388508 / 4 * 3
    // = 6291381 bytes; the two copies then fill exactly 16777216, and one byte more makes
    // 16777224. This is below the operation's own limit, so only the job's can fail it.
    const uint64_t largest = (jobs::kMediaStoreLimit / 2 - overhead) / 4 * 3;
    const jobs::JobRecord fits = image_job(largest, JobStatus::Completed);
    EXPECT_LE(2 * jobs::approx_size(output_of(fits, "image")), jobs::kMediaStoreLimit);
    manager_->remove(fits.id);
    EXPECT_EQ(image_job(largest + 1, JobStatus::Failed).error, job_limit);
}

// Adds what the video tests share: a one-step job that renders into a clip whose id the caller
// chose, and the path where that clip lands. Knowing the id beforehand lets a test check for the
// file even when the job fails.
class VideoJobRuns : public JobsOnModels {
protected:
    void SetUp() override {
        if (const std::string why = testing::ffmpeg_missing(); !why.empty()) GTEST_SKIP() << why;
        JobsOnModels::SetUp();
    }
    // A video job as the video route queues it.
    std::string video(const std::string& clip, const std::string& prompt = "waves") {
        // There is no load step: the operation loads "movie" itself. What becomes of the model
        // afterwards therefore depends on how the job ends, which the tests below check.
        ojson step = {{"id", "video"},
                      {"op", "generate_video"},
                      {"params",
                       {{"model", "movie"},
                        {"prompt", prompt},
                        {"video_frames", 9},
                        {"fps", 8.0},
                        {"width", 64},
                        {"height", 48},
                        {"clip_file", clip}}}};
        return manager_->create("video", {jobs::job_step_from_json(step)}, nullptr);
    }
    // Follows the cache directory that the base fixture's SetUp put in place, so clips never mix
    // with those of a real installation.
    std::filesystem::path clip_path(const std::string& clip) const { return dir_ / "cache" / "videos" / clip; }
};

TEST_F(VideoJobRuns, AVideoJobLeavesAClipThatFfprobeReadsAsVideo) {
    const std::string clip = video_store::new_id();
    const jobs::JobRecord job = wait_status(video(clip), JobStatus::Completed);
    const ojson output = output_of(job, "video");
    EXPECT_EQ(output["clip_file"], clip) << output.dump();
    EXPECT_FALSE(output.contains("b64_json"));
    const utils::CommandResult probe = utils::ProcessManager::capture_command(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0",
         clip_path(clip).string()},
        60, false);
    EXPECT_EQ(probe.exit_code, 0);
    // ffprobe prints one line for each stream, with the values alone, so this text also proves
    // that the clip has a single stream, of the requested 64 by 48 pixels.
    EXPECT_EQ(probe.output, "video,64,48\n");
    EXPECT_EQ(media_.requests("sd-server").at(0)["json"]["fps"], 8) << "checked and normalised before it went";
    EXPECT_TRUE(router_->is_model_loaded("movie")) << "loaded by the operation, as a request would";
}

TEST_F(VideoJobRuns, CleanUpRemovesOnlyTheClipsOfRemovedJobs) {
    const std::string kept = video_store::new_id(), dropped = video_store::new_id();
    const std::string kept_job = video(kept), dropped_job = video(dropped);
    wait_status(kept_job, JobStatus::Completed);
    wait_status(dropped_job, JobStatus::Completed);
    // Two files that no job names: one has a clip's id as its name and must go, the other does not
    // look like a clip and must stay.
    const std::string stray = video_store::new_id();
    testing::write_file(clip_path(stray), "no job names it");
    testing::write_file(clip_path("notes.txt"), "not a clip");

    ASSERT_TRUE(manager_->remove(dropped_job));
    // The clean-up compares the files with the jobs it is shown, so the removed job has to be gone
    // from the manager before the snapshot is taken.
    EXPECT_TRUE(eventually([&] { return !manager_->get(dropped_job); }));
    video_store::clean_up([&] { return video_store::snapshot_of(*manager_); });
    EXPECT_TRUE(std::filesystem::exists(clip_path(kept)));
    EXPECT_FALSE(std::filesystem::exists(clip_path(dropped)));
    EXPECT_FALSE(std::filesystem::exists(clip_path(stray)));
    EXPECT_TRUE(std::filesystem::exists(clip_path("notes.txt")));
}

TEST_F(VideoJobRuns, AnInterruptedVideoJobCancelsTheChildsJobAndLeavesNoClip) {
    // The submit is answered late, and the interrupt waits for the first poll: by then the child holds a job.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_seconds", 60}, {"delay", 0.3}},
                       {{"service", "sd-server"}, {"path_prefix", "/sdcpp/v1/jobs/"}, {"record", true}}});
    const std::string clip = video_store::new_id();
    const std::string id = video(clip);
    // The submit is the first request and the poll the second; the size check also guards back()
    // against an empty list.
    EXPECT_TRUE(eventually([&] {
        const std::vector<json> seen = media_.requests("sd-server");
        return seen.size() >= 2 && seen.back()["path"] == "/sdcpp/v1/jobs/job-1";
    }));
    ASSERT_TRUE(manager_->interrupt(id));
    const jobs::JobRecord job = wait_status(id, JobStatus::Interrupted);
    std::vector<json> posts;
    // Leaves out the polls, so that just the submit and the cancel remain, in that order.
    for (const json& request : media_.requests("sd-server"))
        if (request["method"] == "POST") posts.push_back(request);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1]["path"], "/sdcpp/v1/jobs/job-1/cancel");
    EXPECT_FALSE(std::filesystem::exists(clip_path(clip)));
    // Reserving hands back the same id only if nothing holds it any more. The probe takes a
    // reservation itself, which is why it is released on the next line.
    EXPECT_EQ(video_store::reserve_output(clip, "probe"), clip) << "the reservation was given back";
    video_store::release_reservation(clip);
    // Unlike after a completed job, which leaves the model loaded. Polled, because the unload may
    // follow the change of status.
    EXPECT_TRUE(eventually([&] { return !router_->is_model_loaded("movie"); })) << "loaded by the step: unloaded";
}

// Covers a job that the child itself reports as failed, and one whose state can no longer be
// learnt. The first leaves the child running, the second ends it.
TEST_F(VideoJobRuns, AFailedOrLostBackendJobFailsTheStepAndLeavesNoClip) {
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_error", "out of memory"}}});
    const std::string failed_clip = video_store::new_id();
    const jobs::JobRecord failed = wait_status(video(failed_clip), JobStatus::Failed);
    // The search runs over the serialised record, where the quotes around the child's message are
    // escaped; the pattern therefore contains a backslash before each quote.
    EXPECT_NE(jobs::job_to_json(failed).dump().find("sd-server error: \\\"out of memory\\\""), std::string::npos)
        << jobs::job_to_json(failed).dump(2);
    EXPECT_FALSE(std::filesystem::exists(clip_path(failed_clip)));

    // The next job's state cannot be read: after five tries the child is stopped, not left generating.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/jobs/job-2"}, {"status", 503}, {"body", "x"}}});
    const std::string lost_clip = video_store::new_id();
    wait_status(video(lost_clip), JobStatus::Failed);
    EXPECT_FALSE(std::filesystem::exists(clip_path(lost_clip)));
    EXPECT_LE(router_->get_model_pid("movie"), 0) << "the child was stopped";
}

TEST_F(JobsOnModels, TheMachineAndModelOperationsAnswerFromTheServices) {
    models_.add(ModelInfo{.name = "music", .recipe = "media", .downloaded = true, .type = ModelType::AudioGeneration});
    // The backend factory looks the script up by model name when the model is loaded, so it has to
    // be in the map before the job runs; otherwise the server would be handed a null script.
    scripts_["music"] = std::make_shared<testing::MediaScript>();
    const std::string id = run("machine", R"([
        {"id": "stats", "op": "system_stats"},
        {"id": "info", "op": "system_info"},
        {"id": "list", "op": "models"},
        {"id": "one", "op": "models", "params": {"id": "painter"}},
        {"id": "load", "op": "load", "params": {"model": "music"}},
        {"id": "song", "op": "audio_generations", "params": {"model": "music", "prompt": "drums", "stream": true}}])");
    const jobs::JobRecord job = wait_status(id, JobStatus::Completed);
    const ojson stats = output_of(job, "stats");
    EXPECT_TRUE(stats["cpu_percent"].is_number()) << stats.dump();
    EXPECT_TRUE(stats["memory_gb"].is_number());
    EXPECT_GT(stats["memory_gb"].get<double>(), 0);
    EXPECT_EQ(stats["gpus"], ojson::array()) << "no GPU on this machine";
    // Values that cannot be measured here are reported as null, not as 0 or -1.
    for (const char* key : {"gpu_percent", "vram_gb", "primary_gpu_id", "npu_percent"})
        EXPECT_TRUE(stats[key].is_null()) << key;
    EXPECT_TRUE(output_of(job, "info").is_object());
    EXPECT_EQ(output_of(job, "list")["object"], "list");
    EXPECT_EQ(output_of(job, "one")["id"], "painter");
    EXPECT_EQ(output_of(job, "song")["mime_type"], "audio/wav");
    // The step asked for a stream, but the flag is taken out before the request reaches the
    // backend.
    EXPECT_FALSE(scripts_["music"]->last_request().contains("stream"));

    // A metrics platform with one GPU sample: its record reaches the job's document.
    MetricsSources sources;
    // A negative reading marks a value as unknown: memory_used_gb goes in as -1 and comes out as
    // null in the expected text below.
    sources.corvane_samples = [] {
        return std::vector<GpuDeviceMetrics>{{.id = "corvane:0000:03:00.0",
                                              .vendor = "corvane",
                                              .name = "Stand-in GPU",
                                              .memory_type = "dedicated",
                                              .gpu_percent = 12.5,
                                              .memory_total_gb = 8,
                                              .memory_used_gb = -1}};
    };
    LinuxMetricsPlatform one_gpu(sources);
    // A copy, so that the manager's own operations keep their platform. It holds a plain pointer
    // to one_gpu, which must outlive the call. The operation is called directly here, without a
    // job.
    ServerContext with_gpu = context_;
    with_gpu.metrics_platform = &one_gpu;
    const ojson gpu_stats = JobOps::build(with_gpu).system_stats();
    EXPECT_EQ(gpu_stats["primary_gpu_id"], "corvane:0000:03:00.0");
    EXPECT_EQ(gpu_stats["gpu_percent"], 12.5);
    // Comparing the text instead of the values also fixes the order of the members and the number
    // format, such as 8.0 for a whole number.
    EXPECT_EQ(gpu_stats["gpus"].dump(),
              R"([{"id":"corvane:0000:03:00.0","vendor":"corvane","name":"Stand-in GPU","memory_type":"dedicated",)"
              R"("gpu_percent":12.5,"memory_total_gb":8.0,"memory_used_gb":null}])");
}

}  // namespace
}  // namespace nimbo
