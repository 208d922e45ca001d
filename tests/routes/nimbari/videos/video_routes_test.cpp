// The video routes over HTTP on the sd-server stand-in: a video from POST
// videos to a downloaded clip that ffprobe reads, a cancelled one, the
// clean-up of clips whose jobs are gone, and the refusals.

#include <chrono>

#include "server/services/video_store.h"
#include "server/utils/process/process_manager.h"
#include "tests/routes/nimbari/routes_on_models_harness.h"

namespace nimbo {
namespace {

using jobs::ojson;
using testing::RoutesOnModels;

class VideoRoutes : public RoutesOnModels {
protected:
    void SetUp() override {
        // Tested before the base SetUp: GTEST_SKIP returns from this function, so without ffmpeg
        // the models harness is not set up and the test body does not run.
        if (const std::string why = testing::ffmpeg_missing(); !why.empty()) GTEST_SKIP() << why;
        RoutesOnModels::SetUp();
    }
    // The id of a video of the stand-in's "movie" model.
    std::string create(const ojson& extra = ojson::object()) {
        ojson body = {{"model", "movie"}, {"prompt", "waves"}, {"video_frames", 9},
                      {"fps", 8},         {"width", 64},       {"height", 48}};
        // A member of extra replaces the default of the same name or is added: create({{"model",
        // "painter"}}) changes the model and keeps the prompt, frames, rate and size.
        body.update(extra);
        const auto result = post("/v1/videos", body.dump());
        // EXPECT and not ASSERT, since a fatal assertion returns nothing and cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(result && result->status == 202) << (result ? result->body : "no answer");
        return body_of(result).value("id", std::string());
    }
    ojson video(const std::string& id) { return body_of(get("/v1/videos/" + id)); }
    ojson wait_video(const std::string& id, const std::string& status) {
        ojson seen;
        // The predicate stores each answer in seen before testing it, so seen is the matching
        // answer on success and, when the wait runs out, the last one polled, which the message
        // prints.
        EXPECT_TRUE(eventually([&] { return (seen = video(id)).value("status", "") == status; })) << seen.dump(2);
        return seen;
    }
    std::string clip_of(const std::string& id) {
        // Read from the first step of the job, as the video's own answer is not asked for it. The
        // job is dereferenced unchecked, so this must be called while it still exists.
        return manager_->get(id)->steps.front().params.value("clip_file", std::string());
    }
};

TEST_F(VideoRoutes, AVideoGoesFromItsRequestToADownloadedClip) {
    // Three members test what the route does to its input: 9.0 is a whole number written as a
    // float, clip_file tries to choose the output's name, and lora_specs must reach the job with
    // its value unchanged.
    const auto created = post("/v1/videos", R"({"model": "movie", "prompt": "waves", "video_frames": 9.0, "fps": 8,
        "width": 64, "height": 48, "clip_file": "video-00000000000000000000000000000000", "lora_specs": "kept"})");
    ASSERT_EQ(created->status, 202) << created->body;
    const ojson reply = body_of(created);
    const std::string id = reply["id"];
    EXPECT_EQ(reply["status"], "queued");
    EXPECT_EQ(reply["model"], "movie");
    EXPECT_EQ(reply["created_at"], manager_->get(id)->created_at);

    // The job the route queued: one step, its params in name order, a fresh clip name.
    ojson params = manager_->get(id)->steps.front().params;
    // params is a non-const copy, and operator[] on it would insert a null for a missing member;
    // the assertion stops the test before that can blur the checks below.
    ASSERT_TRUE(params.contains("video_frames") && params.contains("lora_specs")) << params.dump();
    // Compared as text because the JSON library holds 9 and 9.0 equal; a value still stored as a
    // float would be written "9.0".
    EXPECT_EQ(params["video_frames"].dump(), "9") << "a whole float stored as the integer";
    EXPECT_EQ(params["lora_specs"], "kept");
    EXPECT_NE(params["clip_file"], "video-00000000000000000000000000000000");
    EXPECT_TRUE(video_store::is_valid_file_name(params["clip_file"]));
    // clip_file was sent seventh, after model, prompt, the frames, the rate and the sizes, yet
    // sorts before all the other members sent, so its place at the front shows the sorting.
    EXPECT_EQ(params.begin().key(), "clip_file");
    EXPECT_EQ(body_of(get("/v1/jobs"))["jobs"][0]["name"], "video") << "a video is a job too";

    const ojson done = wait_video(id, "completed");
    EXPECT_EQ(done["model"], "movie");
    EXPECT_EQ(done["mime_type"], "video/webm");
    EXPECT_EQ(done["output_format"], "webm");
    EXPECT_EQ(done["frame_count"], 9);
    EXPECT_EQ(done["fps"], 8);
    // The duration is the frame count over the rate: 9 / 8 = 1.125 seconds.
    EXPECT_DOUBLE_EQ(done["duration"].get<double>(), 9.0 / 8.0);
    EXPECT_EQ(done["completed_at"], manager_->get(id)->finished_at);

    const auto content = get("/v1/videos/" + id + "/content");
    ASSERT_EQ(content->status, 200);
    EXPECT_EQ(content->get_header_value("Content-Type"), "video/webm");
    const std::filesystem::path downloaded = dir_ / "downloaded.webm";
    testing::write_file(downloaded, content->body);
    // ffprobe prints one line for each stream, without the section name. The exact match below
    // therefore asks for a single stream, a video one, of the 64 by 48 that was requested; a sound
    // track would add a line.
    const utils::CommandResult probe = utils::ProcessManager::capture_command(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0",
         downloaded.string()},
        60, false);
    EXPECT_EQ(probe.exit_code, 0);
    EXPECT_EQ(probe.output, "video,64,48\n");
    // Sent from the file in pieces: a range is cut from the same bytes.
    const auto part = client_->Get(("/v1/videos/" + id + "/content").c_str(), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/" + std::to_string(content->body.size()));
    // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100. The
    // clip has to be at least 200 bytes long for this check.
    EXPECT_EQ(part->body, content->body.substr(100, 100));
    // A header of many ranges costs no more than the clip: one of several ranges is the whole clip.
    std::string several = "bytes=0-";
    // With the first one, 2700 ranges that each span the whole clip. Answered part by part, they
    // would send it 2700 times over.
    for (int i = 1; i < 2700; ++i) several += ",0-";
    const auto whole = client_->Get(("/v1/videos/" + id + "/content").c_str(), {{"Range", several}});
    EXPECT_EQ(whole->status, 200);
    EXPECT_FALSE(whole->has_header("Content-Range"));
    EXPECT_EQ(whole->body, content->body);

    // Noted while the job exists: it is deleted further down, and its clip's name could not be
    // looked up after that.
    const std::string clip = clip_of(id);
    EXPECT_TRUE(std::filesystem::exists(video_store::videos_dir() / clip));
    // A video paused through the job routes while its step runs is completed once the step is.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_seconds", 1}}});
    const size_t asked = media_.requests("sd-server").size();
    const std::string kept = create();
    // Running once its step is: the job runs a moment before the step begins, and a pause then comes first.
    ASSERT_TRUE(eventually([&] { return media_.requests("sd-server").size() > asked; }));
    EXPECT_EQ(post("/v1/jobs/" + kept + "/pause", "")->status, 200);
    wait_video(kept, "completed");
    // The two views differ on purpose: the job keeps the pause it was given, while the video's
    // status follows its finished step and its clip can be downloaded.
    EXPECT_EQ(manager_->get(kept)->status, jobs::JobStatus::Paused);
    EXPECT_EQ(get("/v1/videos/" + kept + "/content")->status, 200);

    // The next video removes the clip of a deleted one, never that of one that exists.
    ASSERT_EQ(client_->Delete(("/v1/jobs/" + id).c_str())->status, 200);
    EXPECT_EQ(get("/v1/videos/" + id)->status, 404);
    // Creating a video is what sets off the clean-up. It is done by the time the request is
    // answered, since the files are looked for right after with no polling.
    const std::string third = create();
    EXPECT_FALSE(std::filesystem::exists(video_store::videos_dir() / clip));
    // The paused job still exists, so its clip stays although nothing is running for it.
    EXPECT_TRUE(std::filesystem::exists(video_store::videos_dir() / clip_of(kept)));
    wait_video(third, "completed");
}

TEST_F(VideoRoutes, ACancelledVideoReportsCanceledAndServesNothing) {
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_seconds", 60}}});
    const std::string id = create();
    ASSERT_TRUE(eventually([&] { return media_.requests("sd-server").size() == 1; }));
    EXPECT_EQ(video(id)["status"], "running");
    EXPECT_FALSE(video(id).contains("completed_at"));
    EXPECT_EQ(get("/v1/videos/" + id + "/content")->body, R"({"error":"video is not ready: running"})");

    const auto canceled = post("/v1/videos/" + id + "/cancel", "");
    EXPECT_EQ(canceled->status, 200);
    // A running video answers "canceling": the step has still to stop, so the final status is
    // waited for.
    EXPECT_EQ(canceled->body, R"({"status":"canceling"})");
    const ojson stopped = wait_video(id, "canceled");
    EXPECT_EQ(stopped["completed_at"], manager_->get(id)->stopped_at) << "from stopped_at: the job did not finish";
    EXPECT_FALSE(stopped.contains("mime_type"));
    EXPECT_EQ(media_.requests("sd-server").back()["path"], "/sdcpp/v1/jobs/job-1/cancel");
    const auto again = post("/v1/videos/" + id + "/cancel", "");
    // A video that has already ended gets the same 404 and message from cancel as an id that was
    // never known.
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(again->body, R"({"error":"video not found or not cancellable"})");
    const auto content = get("/v1/videos/" + id + "/content");
    // 409 and not 404: the video exists but has no clip to give, and the message names the status
    // that stands in the way.
    EXPECT_EQ(content->status, 409);
    EXPECT_EQ(content->body, R"({"error":"video is not ready: canceled"})");

    // A queued video is canceled at once: the worker is still on the first.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_seconds", 60}}});
    const std::string busy = create();
    // The next video is sure to be queued only once this one holds the worker.
    ASSERT_TRUE(eventually([&] { return video(busy)["status"] == "running"; }));
    const std::string queued = create();
    EXPECT_EQ(video(queued)["status"], "queued");
    EXPECT_EQ(post("/v1/videos/" + queued + "/cancel", "")->status, 200);
    EXPECT_EQ(video(queued)["status"], "canceled");
    // Cancelled last, so that the worker stays busy through all the checks on the queued video.
    EXPECT_EQ(post("/v1/videos/" + busy + "/cancel", "")->status, 200);
    wait_video(busy, "canceled");
}

TEST_F(VideoRoutes, OnlyVideoJobsAreVideosAndBadParametersAreRefused) {
    const std::string other =
        body_of(post("/v1/jobs", R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 1}}]})"))
            .value("id", std::string());
    // A real job that is no video, an unknown job id and an id shaped like a clip name must all be
    // answered alike.
    for (const std::string& id :
         {other, std::string("job-nothing"), std::string("video-00000000000000000000000000000000")}) {
        EXPECT_EQ(get("/v1/videos/" + id)->body, R"({"error":"unknown video"})") << id;
        EXPECT_EQ(get("/v1/videos/" + id + "/content")->status, 404) << id;
        const auto cancel = post("/v1/videos/" + id + "/cancel", "");
        EXPECT_EQ(cancel->status, 404);
        EXPECT_EQ(cancel->body, R"({"error":"video not found or not cancellable"})");
    }

    struct Case {
        std::string body;
        int status;
        // The start of the expected message; the route may add detail after it.
        std::string message;
    };
    // The seed is 2^64 - 1, which the parser still keeps as an integer, so it is refused for its
    // range and not for its type. The 2.5 frames are refused where the 9.0 of the first test was
    // accepted, because they are not whole.
    const std::vector<Case> cases = {
        {R"({"model": "movie", "prompt": "x", "seed": 18446744073709551615})", 400, "'seed' is out of range"},
        {R"({"model": "movie", "prompt": "x", "video_frames": 2.5})", 400, "Invalid value for 'video_frames'"},
        {R"({"model": "movie", "prompt": "x", "fps": 121})", 400, "Invalid value for 'fps'"},
        {R"({"model": "movie", "prompt": "x", "output_format": "mkv"})", 400, "Invalid value for 'output_format'"},
        {R"({"model": "movie"})", 400, "Missing required argument 'prompt'"},
    };
    for (const Case& c : cases) {
        const auto result = post("/v1/videos", c.body);
        EXPECT_EQ(result->status, c.status) << c.body;
        const ojson error = body_of(result)["error"];
        EXPECT_EQ(error["type"], "invalid_request_error") << result->body;
        EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message)) << result->body;
    }
    EXPECT_EQ(body_of(post("/v1/videos", cases[0].body))["error"]["code"], "invalid_argument");

    // A video job made through the job routes may hold any value: it is read as a failed video, whose error
    // says what was wrong as the video route would.
    struct Failed {
        std::string params;
        // Empty where the wording is left open and just the failure is checked.
        std::string error;
        // What the answer's "model" must hold: the requested name, or "" when the value sent was
        // not a string.
        std::string model;
    };
    const std::vector<Failed> failed_jobs = {
        {R"({"model": 5, "prompt": "x"})", "'model' must be a string", ""},
        {R"({"model": [], "prompt": "x"})", "'model' must be a string", ""},
        {R"({"model": {}, "prompt": "x"})", "'model' must be a string", ""},
        {R"({"model": "movie", "prompt": 7})", "'prompt' must be a string", "movie"},
        {R"({"model": "movie", "prompt": "x", "negative_prompt": false})", "'negative_prompt' must be a string",
         "movie"},
        {R"({"model": "movie", "prompt": "x", "clip_file": 5})", "'clip_file' must be a string", "movie"},
        {R"({"model": "movie", "prompt": "x", "fps": "8"})", "'fps' must be an integer", "movie"},
        {R"({"model": null, "prompt": "x"})", "", ""},
    };
    for (const Failed& c : failed_jobs) {
        const auto created =
            post("/v1/jobs", R"({"steps": [{"id": "video", "op": "generate_video", "params": )" + c.params + "}]}");
        // The job route accepts these params as they are; they are found to be wrong when the step
        // runs.
        ASSERT_TRUE(created && created->status < 300) << c.params << ": " << (created ? created->body : "no answer");
        const std::string id = body_of(created).value("id", std::string());
        ojson seen;
        EXPECT_TRUE(eventually([&] {
            const auto answer = get("/v1/videos/" + id);
            // Any answer but a 200 is kept as its bare status number, or 0 for no answer, so the
            // predicate goes on polling and the failure message shows what came back.
            seen = answer && answer->status == 200 ? body_of(answer) : ojson(answer ? answer->status : 0);
            return seen.is_object() && seen.value("status", "") == "failed";
        })) << c.params
            << ": " << seen.dump();
        EXPECT_EQ(seen.value("model", "?"), c.model) << c.params;
        const std::string error = seen.value("error", "");
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.params;
        }
        // Exceptions of the JSON library carry this text in their message, so finding it would
        // mean that a raw exception had reached the client.
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << c.params << ": " << error;
    }

    // Neither the model's existence nor its kind is the route's to check: the job fails.
    const std::string failing = create({{"model", "painter"}});
    // The request itself was accepted with 202, as create() expects; the refusal shows up in the
    // job's outcome, which still gets an end time.
    const ojson failed = wait_video(failing, "failed");
    EXPECT_EQ(failed["error"], "model 'painter' is not a video model");
    EXPECT_TRUE(failed.contains("completed_at"));
}

}  // namespace
}  // namespace nimbo
