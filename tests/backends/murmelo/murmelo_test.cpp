// MurmeloServer: what it sends (launch environment, release assets, image and
// video bodies) and, on the Murmelo engine stand-in (tests/support/
// media_backend.h), its launch through the bundled interpreter, images, video
// jobs that finish, are cancelled, fail, time out or are refused, and upscales.

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/murmelo/murmelo_launch.h"
#include "server/backends/murmelo/murmelo_server.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/image_headers.h"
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

// Wraps the given values as set options of the murmelo recipe; the default is none set, which lets
// a test see the built-in values.
models::RecipeOptions murmelo_options(const json& values = json::object()) { return {"murmelo", values}; }

// Builds a pretend install tree and checks the launch plan resolved from it. The files hold plain
// text and nothing is started.
TEST(MurmeloLaunch, TheInterpreterBesideTheLauncherWithTheInstallsLibrariesFirst) {
    testing::ScopedTempDir root;
    fs::create_directories(root / "lib" / "python3.11" / "site-packages");
    testing::write_file(root / "murmelo", "launcher");
    // The launcher exists but no python3 lies beside it yet, which gives an empty path here and an
    // exception from resolve_murmelo_launch below.
    EXPECT_EQ(murmelo::find_launcher_python((root / "murmelo").string()), "");
    try {
        murmelo::resolve_murmelo_launch((root / "murmelo").string(), "", "");
        ADD_FAILURE() << "no interpreter";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 returns 0 only if the message starts with this text, so whatever
        // follows the first sentence is left open.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "python3 not found next to the murmelo launcher '" + (root / "murmelo").string() + "'.", 0),
                  0u)
            << e.what();
    }
    testing::write_file(root / "python3", "interpreter");
    // Given the interpreter itself, the lookup returns that same path.
    EXPECT_EQ(murmelo::find_launcher_python((root / "python3").string()), (root / "python3").string());

    const murmelo::MurmeloLaunchPlan plan =
        murmelo::resolve_murmelo_launch((root / "murmelo").string(), "/usr/bin", "");
    EXPECT_EQ(plan.executable, (root / "python3").string());
    // The engine runs as a module of the bundled interpreter, and -s keeps the user's own
    // site-packages out of Python's search path.
    EXPECT_EQ(plan.leading_args, (std::vector<std::string>{"-s", "-m", "murmelo"}));
    const std::string site = (root / "lib" / "python3.11" / "site-packages").string();
    // PATH puts the install's directories ahead of the "/usr/bin" passed in. LD_LIBRARY_PATH ends
    // at torch/lib without a trailing colon, since the loader would read an empty entry as the
    // current directory.
    const EnvOverrides expected = {
        {"PATH", site + "/_tessar_sdk_core/bin:" + site + "/_tessar_sdk_libraries/bin:" + root.str() + ":/usr/bin"},
        {"LD_LIBRARY_PATH", site + "/_tessar_sdk_core/lib:" + site + "/_tessar_sdk_core/lib/llvm/lib:" + site +
                                "/_tessar_sdk_libraries/lib:" + site + "/torch/lib"},
        {"TORCH_TESSAR_KILNTRIX_ENABLE_EXPERIMENTAL", "1"},
        {"KELPNET_FIND_MODE", "FAST"},
        {"TORCH_BLAS_PREFER_VEXABLASLT", "1"},
        {"TORCH_COMPILE_DISABLE", "1"},
        {"TORCHDYNAMO_DISABLE", "1"}};
    // The overrides are compared as a whole, so an added, missing or changed variable fails here.
    EXPECT_EQ(plan.env, expected);
}

TEST(MurmeloLaunch, ReleaseAssetsOfTheTwoBackends) {
    EXPECT_EQ(murmelo::murmelo_release_asset("cuda", "0.4.0").asset_name, "0.4.0-cuda-linux-x64.zip");
    // The last character of the architecture becomes an X in the asset name: "kv401" is served by
    // the "kv40X" archive. The cuda asset needs no architecture.
    EXPECT_EQ(murmelo::murmelo_release_asset("tessar", "0.4.0", "kv401").asset_name, "0.4.0-kv40X-linux-x64.zip");
    try {
        murmelo::murmelo_release_asset("vulkan", "0.4.0");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Murmelo backend 'vulkan' is not supported. Supported: tessar, cuda (Linux)");
    }
}

TEST(MurmeloRequests, ImageBodiesFromTheRequestOverTheSetOptions) {
    // A row gives the client's request, the options set for the model, and the exact body expected
    // for the engine.
    struct Case {
        json request;
        json options;
        json body;
    };
    // Without other values, steps is 20 and guidance_scale 7.0. A cfg_scale of 0 leaves
    // guidance_scale out, and 0.3 goes through a 32-bit float, hence 0.30000001192092896. Width
    // and height count as a pair: a request with only width 640 falls back to the set 512x512. The
    // text seed "7" is not sent. "a:0.5, ,b" is split at commas, trimmed and freed of its empty
    // part. An empty lora_specs in the request still overrides the set "x", so none is sent.
    const std::vector<Case> cases = {
        {{{"prompt", "a cat"}}, json::object(), {{"prompt", "a cat"}, {"steps", 20}, {"guidance_scale", 7.0}}},
        {{{"size", "1024x768"}, {"cfg_scale", 0}},
         json::object(),
         {{"prompt", ""}, {"width", 1024}, {"height", 768}, {"steps", 20}}},
        {{{"size", "auto"}, {"cfg_scale", 0.3}},
         json::object(),
         {{"prompt", ""}, {"steps", 20}, {"guidance_scale", 0.30000001192092896}}},
        {{{"width", 640}, {"height", 480}, {"seed", 42}, {"response_format", "b64_json"}, {"out", "png"}},
         {{"width", 512}, {"height", 512}, {"steps", 4}},
         {{"prompt", ""},
          {"width", 640},
          {"height", 480},
          {"steps", 4},
          {"guidance_scale", 7.0},
          {"seed", 42},
          {"response_format", "b64_json"},
          {"out", "png"}}},
        {{{"width", 640}, {"seed", "7"}, {"lora_specs", "a:0.5, ,b"}},
         {{"width", 512}, {"height", 512}},
         {{"prompt", ""},
          {"width", 512},
          {"height", 512},
          {"steps", 20},
          {"guidance_scale", 7.0},
          {"lora_specs", {"a:0.5", "b"}}}},
        {{{"lora_specs", ""}, {"guidance_scale", 3}},
         {{"lora_specs", "x"}},
         {{"prompt", ""}, {"steps", 20}, {"guidance_scale", 3}}},
    };
    // Whole bodies are compared, so a field sent without need fails as surely as a missing one.
    for (const Case& c : cases)
        EXPECT_EQ(murmelo_image_request(c.request, murmelo_options(c.options)), c.body) << c.request;
    // A side is checked before it is narrowed, whether a size text or an integer gives it.
    const std::tuple<json, json, const char*> refusals[] = {
        {{{"size", "99999999999x512"}}, json::object(), "Invalid request: width must be an integer from 1 to 4096"},
        {{{"size", "512x0"}}, json::object(), "Invalid request: height must be an integer from 1 to 4096"},
        {{{"size", "wide x tall"}}, json::object(), "Invalid request: width must be an integer from 1 to 4096"},
        {{{"width", 4294967808LL}, {"height", 512}},
         json::object(),
         "Invalid request: width must be an integer from 1 to 4096"},
        {{{"width", 512}, {"height", 18446744073709551615ull}},
         json::object(),
         "Invalid request: height must be an integer from 1 to 4096"},
        // A value the child's float cannot hold, from the request or a set option.
        {{{"cfg_scale", 1e39}},
         json::object(),
         "Invalid request: cfg_scale must be a finite number within the 32-bit float range"},
        {json::object(),
         {{"film_grain", 1e300}},
         "Invalid request: film_grain must be a finite number within the 32-bit float range"},
        {{{"sharpening", -1e39}},
         json::object(),
         "Invalid request: sharpening must be a finite number within the 32-bit float range"},
    };
    // The numbers are picked to pass if narrowed too early: 4294967808 is 2^32 + 512 and would
    // become 512 in 32 bits, and 18446744073709551615 would become -1 as a signed 64-bit value.
    // 1e39 lies beyond the largest 32-bit float, about 3.4e38, and -1e39 beyond the lowest.
    for (const auto& [request, options, message] : refusals) {
        try {
            murmelo_image_request(request, murmelo_options(options));
            // Reached only when the call above did not throw. An exception of another type is not
            // caught below and fails the test too.
            ADD_FAILURE() << request << options << " was taken";
        } catch (const InvalidRequestException& e) {
            EXPECT_STREQ(e.what(), message) << request << options;
        }
    }
    // A seed of -1 asks for a random one. The value is drawn before the body is sent, so the
    // engine gets a concrete seed that is not negative.
    const json random = murmelo_image_request({{"seed", -1}}, murmelo_options())["seed"];
    EXPECT_GE(random.get<int64_t>(), 0);
}

// Unlike image bodies, video bodies get no default steps or guidance; prompt and output_format are
// the two fields present in each expected body.
TEST(MurmeloRequests, VideoBodiesSendOnlyWhatTheRequestOrTheSetOptionsGive) {
    struct Case {
        json request;
        json options;
        json body;
    };
    // Frame count and duration exclude each other: in one request video_frames 49 beats duration
    // 3, yet a requested duration beats a set video_frames of 33. Set values of 0 for frames or
    // fps are not sent, but a requested cfg_scale of 0 is, in contrast to images. A negative seed
    // such as -5 becomes -1. An empty "sampler" is dropped, while an empty "sampling_method" is
    // passed on as sampler "".
    const std::vector<Case> cases = {
        {{{"prompt", "sea"}, {"video_frames", 49}, {"duration", 3}},
         json::object(),
         {{"prompt", "sea"}, {"frames", 49}, {"output_format", "webm"}}},
        {{{"duration", 3}, {"sampler", ""}},
         {{"video_frames", 33}},
         {{"prompt", ""}, {"duration", 3}, {"output_format", "webm"}}},
        {{{"sampling_method", ""}, {"seed", -5}, {"cfg_scale", 0}},
         {{"video_frames", 0}, {"fps", 0}},
         {{"prompt", ""}, {"guidance_scale", 0}, {"sampler", ""}, {"seed", -1}, {"output_format", "webm"}}},
        {{{"sampling_method", "euler"}, {"seed", 7}, {"output_format", "mp4"}, {"lora_specs", "a, b"}},
         {{"fps", 24}},
         {{"prompt", ""},
          {"fps", 24},
          {"sampler", "euler"},
          {"seed", 7},
          {"lora_specs", {"a", "b"}},
          {"output_format", "mp4"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(murmelo_video_body(c.request, murmelo_options(c.options)), c.body) << c.request;
    // A format that is no text at all is refused like an unknown one. The refusal comes back as an
    // error object, where the image builder throws.
    for (const json& format : {json("avi"), json(3)})
        EXPECT_EQ(murmelo_video_body({{"output_format", format}}, murmelo_options())["error"]["message"],
                  "Invalid request: Murmelo video supports output_format webm or mp4");
}

// A machine with one NVIDIA GPU, so that the "cuda" backend is supported.
std::unique_ptr<SystemInfo> nvidia_host() {
    // The function itself is handed to host_ in the fixture below, so it builds a new object on
    // each call and gives its ownership to the caller.
    auto info = std::make_unique<testing::FixedSystemInfo>();
    GpuInfo gpu;
    gpu.name = "NVIDIA GeForce RTX 4090";
    gpu.available = true;
    gpu.index = 0;
    gpu.uuid = "GPU-4090";
    gpu.compute_capability = "8.9";
    gpu.vram_gb = 24;
    info->nvidia = {gpu};
    return info;
}

class MurmeloOnStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR already names this directory, so it has to exist before the backend or a child
        // uses it. The upscale test also checks that it is empty again afterwards.
        fs::create_directories(tmp_);
        for (const char* file : {"dit.safetensors", "vae.safetensors", "te.safetensors"})
            testing::write_file(dir_ / file, "weights");
    }

    // Creates the server through the registry, as the program would by recipe name, gives it one
    // weight file for each of three roles, and returns it with its child running. The labels tell
    // image from video models.
    std::unique_ptr<WrappedServer> loaded(const std::vector<std::string>& labels = {"image"}) {
        auto server = create_server_for_recipe("murmelo", {.log_level = "info"});
        ModelInfo model{.name = "dreamer", .recipe = "murmelo", .labels = labels};
        for (const auto& [role, file] :
             {std::pair{"main", "dit.safetensors"}, {"vae", "vae.safetensors"}, {"text_encoder", "te.safetensors"}}) {
            model.checkpoints[role] = std::string("org/dreamer:") + file;
            model.resolved_paths[role] = (dir_ / file).string();
        }
        const models::RecipeOptions options = murmelo_options({{"murmelo_backend", "cuda"}});
        // load() starts the child; set_loaded_model() then records the name, type, device and
        // options on the wrapper. The upscale test calls just the second, as it needs no running
        // child.
        server->load("dreamer", model, options, false);
        server->set_loaded_model("dreamer", "org/dreamer", ModelType::Image, DEVICE_GPU, options);
        return server;
    }
    // The cast is to a reference, so a server of another type throws std::bad_cast instead of
    // giving a null pointer.
    static MurmeloServer& murmelo(const std::unique_ptr<WrappedServer>& server) {
        return dynamic_cast<MurmeloServer&>(*server);
    }
    std::vector<json> posted(const std::string& path) const {
        std::vector<json> found;
        for (json& request : media_.requests("murmelo"))
            if (request["path"] == path) found.push_back(std::move(request));
        return found;
    }

    // The order of these members matters: tmp_ is computed from dir_, bin_ asks media_ for its
    // launcher, and tmpdir_ needs tmp_. Destruction runs the other way, which restores the
    // environment before the directories go.
    testing::ScopedTempDir dir_;
    fs::path tmp_ = dir_ / "tmp";
    MediaBackend media_;
    testing::ScopedSystemInfo host_{nvidia_host, build_recipes_info};
    testing::ScopedEnv bin_{"NIMBARI_MURMELO_CUDA_BIN", media_.murmelo_launcher().string()};
    testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    testing::ScopedConfig config_{testing::with_defaults({{"offline", true}})};
};

TEST_F(MurmeloOnStandIn, StartsTheBundledInterpreterAndMakesOneRequestPerImage) {
    const auto server = loaded();
    // at(0) throws if nothing was launched, so a missing start ends the test here.
    const json launch = media_.launches("murmelo").at(0);
    // The recorded arguments begin after the interpreter's own "-s -m murmelo". The port has to be
    // the one the server object reports, or requests would miss the child.
    EXPECT_EQ(launch["argv"], json({"--dit", (dir_ / "dit.safetensors").string(), "--text-encoder",
                                    (dir_ / "te.safetensors").string(), "--host", "127.0.0.1", "--port",
                                    std::to_string(server->port()), "--vae", (dir_ / "vae.safetensors").string()}));
    EXPECT_EQ(launch["env"]["TORCH_COMPILE_DISABLE"], "1");
    // The install's directory comes before the server's own search path.
    const std::string path = launch["env"]["PATH"].get<std::string>();
    const std::string root = media_.murmelo_launcher().parent_path().string();
    // The colons on both sides show that the install's directory is a whole entry in the middle of
    // the list, not part of a longer path.
    EXPECT_NE(path.find(":" + root + ":"), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with(":" + utils::get_env("PATH"))) << path;

    // n = 2 becomes two posts with one image each, and the results are gathered in one "data"
    // list.
    const json images = murmelo(server).image_generations(
        {{"prompt", "owl"}, {"n", 2}, {"seed", -1}, {"size", "32x16"}}, CallRecord::none());
    ASSERT_EQ(images["data"].size(), 2u) << images;
    const std::vector<json> sent = posted("/text2image");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["json"]["out"], "json");
    EXPECT_EQ(sent[0]["json"]["width"], 32);
    // The seed of -1 is drawn anew for each post; one shared seed would give the same picture
    // twice.
    EXPECT_NE(sent[0]["json"]["seed"], sent[1]["json"]["seed"]);

    // A caller past the image routes (a job, a tool) gets their bound too, before anything is generated.
    for (const json& n : {json(11), json(1048576), json(18446744073709551615ull)}) {
        EXPECT_EQ(
            murmelo(server).image_generations({{"prompt", "owl"}, {"n", n}}, CallRecord::none()),
            json({{"error",
                   {{"message", "'n' must be at most 10"}, {"type", "invalid_request_error"}, {"status_code", 400}}}}))
            << n;
    }
    // Still the two posts from before, so the refused counts did not reach the engine.
    EXPECT_EQ(posted("/text2image").size(), 2u);

    const std::string png = utils::base64_encode(testing::png_header(8, 8));
    const json edited = murmelo(server).image_edits(
        {{"prompt", "p"}, {"image_files", {{{"data", png}}, {{"data", "QQ=="}}}}}, CallRecord::none());
    ASSERT_EQ(edited["data"].size(), 1u) << edited;
    // The list of objects with "data" is flattened into a plain list of base64 strings under
    // "image", in the order given.
    EXPECT_EQ(posted("/edit").back()["json"]["image"], json({png, "QQ=="}));
    EXPECT_FALSE(posted("/edit").back()["json"].contains("image_files"));

    EXPECT_EQ(murmelo(server).image_variations({{"image_data", png}}, CallRecord::none())["error"]["message"],
              "Image variations not supported by murmelo");
    const json failed = murmelo(server).image_edits({{"prompt", "no image"}}, CallRecord::none());
    EXPECT_EQ(failed["error"]["type"], "backend_error");
    EXPECT_EQ(
        failed["error"]["message"].get<std::string>().rfind("murmelo error: image edit returned no b64_json: ", 0), 0u);
}

// Upscaling runs the engine as a command of its own, so no model is loaded here; set_loaded_model
// supplies just the backend option that picks the binary.
TEST_F(MurmeloOnStandIn, UpscalesWithTheEnginesCommandAndItsFactor) {
    auto server = create_server_for_recipe("murmelo", {.log_level = "info"});
    server->set_loaded_model("remacri", "org/remacri", ModelType::Image, DEVICE_GPU,
                             murmelo_options({{"murmelo_backend", "cuda"}}));
    const std::string result = dynamic_cast<IUpscaleServer&>(*server).upscale(
        utils::base64_encode(testing::png_header(10, 6)), (dir_ / "remacri.pth").string(), 1.5, CallRecord::none());
    ASSERT_FALSE(result.empty());
    const std::string output = utils::base64_decode(result);
    EXPECT_EQ(static_cast<unsigned char>(output[19]), 20);  // twice the width, in the IHDR
    const json argv = media_.launches("murmelo").back()["argv"];
    // Fatal, because entries 6 and 7 are read below.
    ASSERT_EQ(argv.size(), 8u) << argv;
    EXPECT_EQ(argv[0], "--pixel-upscaler");
    EXPECT_EQ(json({argv[6], argv[7]}), json({"--upscale-factor", "1.500000"}));
    // The files made for the command must be removed after a success, and the same check after the
    // failure below covers the other path.
    EXPECT_TRUE(fs::is_empty(tmp_));
    // A command that exits with 1 must give an empty result, not an exception.
    media_.set_faults({{{"service", "murmelo"}, {"path", "upscale"}, {"exit_code", 1}}});
    EXPECT_EQ(dynamic_cast<IUpscaleServer&>(*server).upscale(utils::base64_encode(testing::png_header(4, 4)), "m", 0,
                                                             CallRecord::none()),
              "");
    EXPECT_TRUE(fs::is_empty(tmp_));
}

class MurmeloVideoOnStandIn : public MurmeloOnStandIn {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the base class prepares its files, which is fine
        // because the test body is not run either.
        if (const std::string why = testing::ffmpeg_missing(); !why.empty()) GTEST_SKIP() << why;
        MurmeloOnStandIn::SetUp();
    }
};

TEST_F(MurmeloVideoOnStandIn, AFinishedJobComesBackAsTheClipWithItsMetadata) {
    const auto server = loaded({"video"});
    // 6 frames at 4 per second give the duration of 1.5 seconds expected below.
    json clip =
        murmelo(server).video_generations({{"prompt", "sea"}, {"video_frames", 6}, {"fps", 4}}, CallRecord::none());
    ASSERT_TRUE(clip.contains("b64_json")) << clip;
    // These four bytes open an EBML file, the container format behind WebM.
    EXPECT_EQ(utils::base64_decode(clip["b64_json"].get<std::string>()).substr(0, 4), "\x1A\x45\xDF\xA3");
    // With the large clip data taken out, the remaining fields can be compared as a whole.
    clip.erase("b64_json");
    EXPECT_EQ(clip, json::parse(R"({"duration":1.5,"fps":4,"frame_count":6,"mime_type":"video/webm",
        "output_format":"webm"})"));
    const json mp4 =
        murmelo(server).video_generations({{"video_frames", 2}, {"output_format", "mp4"}}, CallRecord::none());
    EXPECT_EQ(mp4["mime_type"], "video/mp4") << mp4.dump().substr(0, 300);
}

TEST_F(MurmeloVideoOnStandIn, ACancelledJobSettlesOnTheChildWhichKeepsItsModel) {
    // The job would run for 60 seconds, far beyond the 10 second wait below, so only the cancel
    // can end it in time.
    media_.set_faults({{{"service", "murmelo"}, {"path", "/jobs/video"}, {"job_seconds", 60}}});
    const auto server = loaded({"video"});
    // Declared before the future, because the running job reads it through a pointer. The future
    // is destroyed first, and its destructor waits for the task.
    std::atomic<bool> cancel{false};
    auto job = std::async(std::launch::async, [&] {
        return murmelo(server).video_generations({{"prompt", "x"}}, {.cancel = {.cancelled = &cancel}});
    });
    while (posted("/jobs/video").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set only after the child has received the job, so this covers cancelling a submitted job and
    // not one that was stopped before it was sent.
    cancel = true;
    ASSERT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // "backend_job_settled" tells the caller that the child has confirmed the end of the job,
    // which is why the child can stay up with its model loaded.
    EXPECT_EQ(job.get(), json::parse(R"({"error":{"backend":"murmelo","details":{"backend_job_settled":true},
        "message":"murmelo error: video generation canceled","status_code":499,"type":"backend_error"}})"));
    EXPECT_EQ(posted("/jobs/mjob-1/cancel").size(), 1u);
    EXPECT_TRUE(server->is_alive());
}

// The three parts depend on their order. The first job is accepted as mjob-1, the 422 creates
// none, and so the third becomes mjob-2, the id named in its fault. The results also rely on each
// set_faults call replacing the faults before it.
TEST_F(MurmeloVideoOnStandIn, FailuresRefusalsAndTimeOutsAsTheJobTellsThem) {
    const auto server = loaded({"video"});
    media_.set_faults({{{"service", "murmelo"}, {"path", "/jobs/video"}, {"job_error", "no memory"}}});
    EXPECT_EQ(murmelo(server).video_generations({{"prompt", "x"}}, CallRecord::none())["error"]["message"],
              "murmelo error: video job failed: \"no memory\"");
    media_.set_faults({{{"service", "murmelo"}, {"path", "/jobs/video"}, {"status", 422}, {"body", "bad frames"}}});
    const json refused = murmelo(server).video_generations({{"prompt", "x"}}, CallRecord::none());
    EXPECT_EQ(refused["error"]["status_code"], 422);
    // A refused submission keeps the child's status and text. The child is healthy in this case
    // and must stay alive.
    EXPECT_EQ(refused["error"]["message"], "murmelo error: video submission failed (HTTP 422): bad frames");
    EXPECT_TRUE(server->is_alive());

    // State reads that outlast their 5 s: the third one loses the job and stops the child.
    media_.set_faults({{{"service", "murmelo"}, {"path", "/jobs/mjob-2"}, {"delay", 6}}});
    const auto started = std::chrono::steady_clock::now();
    const json lost = murmelo(server).video_generations({{"prompt", "x"}}, CallRecord::none());
    EXPECT_EQ(lost["error"]["type"], "backend_error") << lost;
    // Three reads of 5 seconds make about 15; the bound of 14 leaves a second of slack. Giving up
    // after one or two reads would end well before it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
    EXPECT_FALSE(server->is_alive());
    // Once the child is stopped, a further request is answered with an error and does not start it
    // again.
    EXPECT_EQ(murmelo(server).video_generations({{"prompt", "x"}}, CallRecord::none())["error"]["message"],
              "murmelo error: backend is not running");
}

}  // namespace
}  // namespace nimbo::backends
