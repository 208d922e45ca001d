// The GPU media servers (ThinkSound, ACE-Step, TRELLIS): their shared launch
// pieces, and each server on the media stand-in (tests/support/media_backend.h)
// with the backend forced and the backend's bin setting naming the stand-in:
// the command line and environment it was started with, the requests as the
// child saw them, the child's failures, and a cancellation that stops the
// child's work.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/acestep_server.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/backends/gpu_media/thinksound_server.h"
#include "server/backends/gpu_media/trellis_server.h"
#include "server/recipes/model_info.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/json/json_file.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/event_sink.h"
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

// Turns a load into one string, the exception's text or "loaded", so a load that wrongly succeeds
// shows up as a plain mismatch in the caller's comparison.
std::string load_error(WrappedServer& server, const ModelInfo& model, const json& options) {
    try {
        server.load(model.name, model, models::RecipeOptions(model.recipe, options), false);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

// The resolved path is a directory, not a file, and is not checked here, which lets a test pass
// one that does not exist. The checkpoint "org/" plus the recipe is the name that load errors
// quote.
ModelInfo model_at(const std::string& recipe, const fs::path& dir) {
    ModelInfo model{.name = "m", .recipe = recipe};
    model.checkpoints["main"] = "org/" + recipe;
    model.resolved_paths["main"] = dir.string();
    return model;
}

// A WAV file starts with "RIFF", a four-byte size and then "WAVE", hence offset 8. An error body
// written to the same sink fails this check.
bool is_wav(const std::string& bytes) { return bytes.rfind("RIFF", 0) == 0 && bytes.find("WAVE") == 8; }

// --- Shared pieces --------------------------------------------------------------------

TEST(GpuMediaLaunch, ReleaseAssetsNameTheBuildForLinux) {
    // The asset name carries the backend, with the channel taken off: "tessar-stable" asks for the
    // "tessar" build, while the digits of "cuda12" are part of the name and stay.
    EXPECT_EQ(gpu_media_release_asset(thinksound_kind(), "vulkan").asset_name, "thinksound-vulkan-linux-x64.zip");
    EXPECT_EQ(gpu_media_release_asset(thinksound_kind(), "vulkan").repository, "nimbari/thinksound");
    EXPECT_EQ(gpu_media_release_asset(trellis_kind(), "cuda12").asset_name, "trellis-cuda12-linux-x64.zip");
    EXPECT_EQ(gpu_media_release_asset(acestep_kind(), "tessar-stable").asset_name, "acestep-tessar-linux-x64.zip");
    // The same name is reached through the install parameters. The version "v9" does not show up
    // in it, since the file name is the same for every release.
    EXPECT_EQ(thinksound_install_params().asset("tessar", "v9", "").asset_name, "thinksound-tessar-linux-x64.zip");
    EXPECT_EQ(acestep_install_params().executable, "ace-server");
    EXPECT_EQ(trellis_install_params().executable, "trellis-server");
}

TEST(GpuMediaLaunch, TheBuildsDirectoryGoesInFrontOfBothSearchPaths) {
    // Both variables are pinned, because the function reads the test process's own environment and
    // the expected strings are exact.
    const testing::ScopedEnv path("PATH", "/usr/bin");
    const testing::ScopedEnv libraries("LD_LIBRARY_PATH", std::nullopt);
    utils::EnvironmentOverrides env;
    // LD_LIBRARY_PATH is unset here, so the directory must stand alone without a colon after it:
    // the loader takes an empty entry as the current directory.
    push_path_env(env, "/opt/ts", "");
    EXPECT_EQ(env, (utils::EnvironmentOverrides{{"PATH", "/opt/ts:/usr/bin"}, {"LD_LIBRARY_PATH", "/opt/ts"}}));
    env.clear();
    // Runtime directories go ahead of the build's own one, and the inherited value comes last:
    // /rt/bin:/rt/lib, then /opt/ts, then /usr/bin.
    push_path_env(env, "/opt/ts", "/rt/bin:/rt/lib");
    EXPECT_EQ(env, (utils::EnvironmentOverrides{{"PATH", "/rt/bin:/rt/lib:/opt/ts:/usr/bin"},
                                                {"LD_LIBRARY_PATH", "/rt/bin:/rt/lib:/opt/ts"}}));
}

TEST(GpuMediaLaunch, CheckpointsResolveToTheRepositorySnapshot) {
    testing::ScopedTempDir dir;
    const fs::path repo = dir / "models--org--sound";
    fs::create_directories(repo);
    const CheckpointPathRequest main{.repo_cache_dir = repo.string(), .role = "main"};
    // This has to run before the snapshot is created below: as long as there is none, the
    // repository folder itself is the answer.
    EXPECT_EQ(thinksound_backend_ops().resolve_checkpoint_path({}, main), repo.string()) << "no snapshot yet";

    fs::create_directories(repo / "snapshots" / "abc123");
    // The main ref names the revision, and that name selects the folder under snapshots. Here
    // "abc123" leads to snapshots/abc123.
    write_hf_ref_main(repo, "abc123");
    const std::string snapshot = (repo / "snapshots" / "abc123").string();
    EXPECT_EQ(thinksound_backend_ops().resolve_checkpoint_path({}, main), snapshot);
    EXPECT_EQ(acestep_backend_ops().resolve_checkpoint_path({}, main), snapshot);
    CheckpointPathRequest other = main;
    // ACE-Step resolves the main role alone to the snapshot and leaves other roles to the default
    // policy, so its result is compared with the default's.
    other.role = "vae";
    EXPECT_EQ(trellis_backend_ops().resolve_checkpoint_path({}, other), snapshot) << "every role for TRELLIS";
    EXPECT_EQ(acestep_backend_ops().resolve_checkpoint_path({}, other),
              default_backend_ops().resolve_checkpoint_path({}, other));
}

TEST(GpuMediaLaunch, TheErrorBodyIsOneCompactObject) {
    testing::EventSink out;
    // Compared as text and not as parsed JSON, since the exact bytes written to the client count,
    // including the absence of spaces and of a line end.
    backend_error_json(out.sink, "boom");
    EXPECT_EQ(out.written, R"({"error":{"message":"boom","type":"backend_error"}})");
}

// A host without a GPU (its CPU one the Vulkan builds do not run on): without a forced backend each
// server refuses with its own operation. On an x86-64 host the Vulkan build counts as supported.
TEST(GpuMediaLaunch, WithoutAGpuTheLoadNamesWhatCannotRunHere) {
    // Two functions replace the detection for the length of the test: one supplies fixed hardware,
    // the other builds the recipe table from it. The second changes the CPU family in a copy, as
    // the devices arrive as const.
    const testing::ScopedSystemInfo arm_host([] { return std::make_unique<testing::FixedSystemInfo>(); },
                                             [](const json& devices) {
                                                 json arm = devices;
                                                 arm["cpu"]["family"] = "arm64";
                                                 return build_recipes_info(arm);
                                             });
    testing::ScopedTempDir dir;
    // The operation and the list of backends differ by recipe: openmoss names Vulkan and CUDA,
    // while the other three also name Tessar.
    const struct {
        const char* recipe;
        const char* text;
    } cases[] = {
        {"thinksound",
         "ThinkSound audio generation not supported by this system: no supported GPU backend (Vulkan, "
         "Tessar, or CUDA) detected"},
        {"acestep",
         "ACE-Step audio generation not supported by this system: no supported GPU backend (Vulkan, "
         "Tessar, or CUDA) detected"},
        {"trellis",
         "TRELLIS 3D generation not supported by this system: no supported GPU backend (Vulkan, Tessar, "
         "or CUDA) detected"},
        {"openmoss", "OpenMOSS TTS not supported by this system: no supported GPU backend (Vulkan or CUDA) detected"},
    };
    for (const auto& c : cases) {
        // Checks the premise first. If some backend counted as supported, the load would fail for
        // another reason or go on to start a program.
        ASSERT_EQ(get_supported_backends(c.recipe).backends, std::vector<std::string>{}) << c.recipe;
        const auto server = create_server_for_recipe(c.recipe, {.log_level = "info"});
        EXPECT_EQ(load_error(*server, model_at(c.recipe, dir.path()), json::object()), c.text);
        ModelInfo missing = model_at(c.recipe, dir / "gone");
        EXPECT_EQ(load_error(*server, missing, json::object()),
                  "Model path not found for checkpoint: org/" + std::string(c.recipe))
            << "checked before any backend is chosen";
    }
}

// The backend installer fetches each recipe's pinned release and finds its program in it.
TEST(GpuMediaInstall, EachRecipeInstallsItsPinnedReleaseAndFindsItsProgram) {
    testing::InstallHost host;
    host.configure(json::object());
    BackendManager manager;
    // Asset and program names do not follow from the recipe name, as openmoss shows with
    // "moss-tts", so the table spells them out.
    const struct {
        const char* recipe;
        const char* repository;
        const char* asset;
        const char* program;
    } releases[] = {
        {"thinksound", "nimbari/thinksound", "thinksound-vulkan-linux-x64.zip", "ts-server"},
        {"acestep", "nimbari/acestep", "acestep-vulkan-linux-x64.zip", "ace-server"},
        {"trellis", "nimbari/trellis", "trellis-vulkan-linux-x64.zip", "trellis-server"},
        {"openmoss", "nimbari/openmoss", "moss-tts-vulkan-linux-x64.zip", "moss-tts-server"},
    };
    for (const auto& release : releases) {
        // The tag is asked of the manager and not written here, so raising a pinned version needs
        // no change to this test. An empty tag would mean that nothing is pinned for the recipe.
        const std::string tag = manager.get_pinned_version(release.recipe, "vulkan");
        ASSERT_FALSE(tag.empty()) << release.recipe;
        // The release has to be registered before the install asks for it. The program lies in a
        // bin folder inside the archive, so finding it takes a search below the install directory.
        host.releases.asset(release.repository, tag, release.asset,
                            testing::make_archive(release.asset, {{std::string("bin/") + release.program,
                                                                   testing::fake_executable_script("x"), true}}));
        manager.install_backend(release.recipe, "vulkan", false, [](const models::DownloadProgress&) { return true; });
        const std::string program = find_backend_executable(*find_install_params(release.recipe), "vulkan");
        // The slash after the install directory keeps a sibling folder whose name merely begins
        // the same from matching.
        EXPECT_EQ(program.rfind(host.install_dir(release.recipe, "vulkan").string() + "/", 0), 0u) << program;
        EXPECT_EQ(fs::path(program).filename(), release.program);
    }
}

// --- The servers on the stand-in ------------------------------------------------------

class GpuMediaOnStandIn : public ::testing::Test {
protected:
    // Loading checks that the model path exists before it chooses a backend, so the folder has to
    // be there before a test loads anything.
    void SetUp() override { fs::create_directories(model_dir_); }

    // Server serves just to check which class the factory made; the returned pointer keeps the
    // base type. The model is loaded first and recorded afterwards, the reverse of the order used
    // in the test of the chosen GPU.
    template <typename Server>
    std::unique_ptr<WrappedServer> loaded(const std::string& recipe, const json& options) {
        auto server = create_server_for_recipe(recipe, {.log_level = "info"});
        EXPECT_NE(dynamic_cast<Server*>(server.get()), nullptr);
        const models::RecipeOptions recipe_options(recipe, options);
        server->load("m", model_at(recipe, model_dir_), recipe_options, false);
        server->set_loaded_model("m", "org/" + recipe, ModelType::AudioGeneration, DEVICE_GPU, recipe_options);
        return server;
    }
    // Collects what the server writes to its sink. Failures arrive as a JSON body in the same
    // place as the sound, so callers look at the text to tell them apart. The cast to a reference
    // throws if the server does not offer this interface.
    static std::string generated(WrappedServer& server, const json& request,
                                 const CallRecord& call = CallRecord::none()) {
        testing::EventSink out;
        dynamic_cast<IAudioGenerationServer&>(server).audio_generations(request, out.sink, call);
        return out.written;
    }
    static std::string mesh(WrappedServer& server, const json& request, const CallRecord& call = CallRecord::none()) {
        testing::EventSink out;
        dynamic_cast<IModel3DServer&>(server).model_3d_generations(request, out.sink, call);
        return out.written;
    }
    // The "(unset)" default keeps a variable the child did not get apart from one it got with an
    // empty value.
    std::string env_of(const json& launch, const char* name) const { return launch["env"].value(name, "(unset)"); }

    testing::ScopedTempDir dir_;
    fs::path model_dir_ = dir_ / "snapshot";
    MediaBackend media_;
    // Search paths are pinned because several tests compare the child's whole PATH, to which a
    // build may add its own directory in front.
    testing::ScopedEnv path_{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    testing::ScopedEnv libraries_{"LD_LIBRARY_PATH", std::nullopt};
    testing::ScopedEnv ts_vulkan_{"NIMBARI_THINKSOUND_VULKAN_BIN", media_.ts_server_program().string()};
    testing::ScopedEnv ts_cuda_{"NIMBARI_THINKSOUND_CUDA_BIN", media_.ts_server_program().string()};
    testing::ScopedEnv ace_vulkan_{"NIMBARI_ACESTEP_VULKAN_BIN", media_.ace_server_program().string()};
    testing::ScopedEnv trellis_vulkan_{"NIMBARI_TRELLIS_VULKAN_BIN", media_.trellis_program().string()};
    testing::ScopedEnv trellis_cuda12_{"NIMBARI_TRELLIS_CUDA12_BIN", media_.trellis_program().string()};
    // Offline: nothing is fetched; the programs the bin settings name are used as they are.
    testing::ScopedConfig config_{testing::with_defaults({{"offline", true}})};
};

TEST_F(GpuMediaOnStandIn, ThinkSoundStartsWithItsCommandLineAndRelaysTheWav) {
    const auto server = loaded<ThinkSoundServer>("thinksound", {{"thinksound_backend", "vulkan"}});
    const json launch = media_.launches("ts-server").at(0);
    EXPECT_EQ(launch["argv"],
              json({"--dir", model_dir_.string(), "--host", "127.0.0.1", "--port", std::to_string(server->port())}));
    EXPECT_EQ(env_of(launch, "PATH"), "/usr/local/bin:/usr/bin:/bin") << "the Vulkan build needs no search path";

    const std::string wav = generated(*server, {{"prompt", "rain on a tin roof"}, {"duration", 0.5}, {"lyrics", "x"}});
    EXPECT_TRUE(is_wav(wav)) << wav.substr(0, 200);
    // The lyrics are not sent on, and the prompt fills both caption and description because the
    // request has no description of its own.
    EXPECT_EQ(media_.requests("ts-server").back()["json"],
              json({{"caption", "rain on a tin roof"}, {"description", "rain on a tin roof"}, {"duration", 0.5}}));

    // A fault is matched by service and path, so the health checks of the same child are not
    // affected.
    media_.set_faults({{{"service", "ts-server"}, {"path", "/generate"}, {"status", 500}, {"body", "GPU fault"}}});
    const json error = json::parse(generated(*server, {{"prompt", "x"}}));
    // The child's failure does not throw. It is written to the sink as an error body that carries
    // the child's own status.
    EXPECT_EQ(error["error"]["type"], "backend_error") << error;
    EXPECT_EQ(error["error"]["status_code"], 500) << error;

    // A prompt of the wrong type is different: the JSON exception leaves the call, and turning it
    // into an answer is up to the caller.
    EXPECT_THROW(generated(*server, {{"prompt", 7}}), json::type_error) << "before anything is sent";
    server->unload();
    // The returned server is dropped at the end of the statement, but the launch record stays with
    // media_ and can still be read on the next line.
    loaded<ThinkSoundServer>("thinksound", {{"thinksound_backend", "cuda"}});
    const json cuda = media_.launches("ts-server").back();
    const std::string exe_dir = media_.ts_server_program().parent_path().string();
    // Unlike the Vulkan build, the CUDA build gets its own directory in both search paths, so the
    // libraries shipped beside the program are found.
    EXPECT_EQ(env_of(cuda, "PATH"), exe_dir + ":/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(env_of(cuda, "LD_LIBRARY_PATH"), exe_dir);
}

// As the router does, the options are recorded before the load: the chosen GPU reaches each child as its
// backend's visibility variable, and a Tessar build on a host without a known GPU family still finds the
// libraries beside it.
TEST_F(GpuMediaOnStandIn, TheChosenGpuAndTheTessarBuildReachTheChildsEnvironment) {
    // The fixture has no settings for these two pairs, so they are added for this test and removed
    // at its end.
    const testing::ScopedEnv moss_vulkan("NIMBARI_OPENMOSS_VULKAN_BIN", media_.moss_tts_program().string());
    const testing::ScopedEnv ts_tessar("NIMBARI_THINKSOUND_TESSAR_BIN", media_.ts_server_program().string());
    // Records the options before loading, because the launch reads the chosen device from the
    // recorded options. With the order of the fixture's helper the device would not be known yet
    // when the child starts.
    const auto start = [&](const std::string& recipe, const json& options) {
        auto server = create_server_for_recipe(recipe, {.log_level = "info"});
        const models::RecipeOptions recipe_options(recipe, options);
        server->set_loaded_model("m", "org/" + recipe, ModelType::AudioGeneration, DEVICE_GPU, recipe_options);
        server->load("m", model_at(recipe, model_dir_), recipe_options, false);
        return server;
    };
    const struct {
        const char* recipe;
        const char* service;
    } children[] = {
        {"thinksound", "ts-server"}, {"acestep", "ace-server"}, {"trellis", "trellis"}, {"openmoss", "moss-tts"}};
    for (const auto& child : children) {
        const std::string recipe = child.recipe;
        // The number at the end of the device name becomes the value of the variable: "vulkan1"
        // gives "1".
        const auto server = start(recipe, {{recipe + "_backend", "vulkan"}, {recipe + "_device", "vulkan1"}});
        EXPECT_EQ(env_of(media_.launches(child.service).back(), "GGML_VK_VISIBLE_DEVICES"), "1") << recipe;
    }

    const auto tessar = start("thinksound", {{"thinksound_backend", "tessar"}});
    const std::string exe_dir = media_.ts_server_program().parent_path().string();
    const json launch = media_.launches("ts-server").back();
    EXPECT_EQ(env_of(launch, "PATH"), exe_dir + ":/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(env_of(launch, "LD_LIBRARY_PATH"), exe_dir);
}

TEST(ThinkSoundBody, OnlyTheMembersTheChildReadsGoThrough) {
    // The description is taken from "description", then from "cot", then from the prompt; with
    // none of them both texts are empty. Duration, seed, steps and cfg keep the type they came
    // with, so "3" stays a string, and response_format is dropped.
    const struct {
        json request;
        json body;
    } cases[] = {
        {{{"prompt", "p"}}, {{"caption", "p"}, {"description", "p"}}},
        {json::object(), {{"caption", ""}, {"description", ""}}},
        {{{"prompt", "p"}, {"description", "d"}, {"cot", "c"}}, {{"caption", "p"}, {"description", "d"}}},
        {{{"prompt", "p"}, {"cot", "c"}}, {{"caption", "p"}, {"description", "c"}}},
        {{{"prompt", "p"}, {"duration", "3"}, {"seed", 4}, {"steps", 9}, {"cfg", 2.5}, {"response_format", "wav"}},
         {{"caption", "p"}, {"description", "p"}, {"duration", "3"}, {"seed", 4}, {"steps", 9}, {"cfg", 2.5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(thinksound_request_body(c.request), c.body) << c.request;
}

TEST_F(GpuMediaOnStandIn, ALeavingClientStopsTheSoundBeingSent) {
    const auto server = loaded<ThinkSoundServer>("thinksound", {{"thinksound_backend", "vulkan"}});
    // The delay between chunks keeps the child busy sending when the client leaves. Without it the
    // whole sound could be sent before the refusal takes effect.
    media_.set_faults({{{"service", "ts-server"}, {"path", "/generate"}, {"chunk_delay", 0.2}}});
    testing::EventSink out;
    // The sink's write function is replaced: it keeps the piece it was given and then returns
    // false, the sign that the client takes no more.
    out.sink.write = [&](const char* data, size_t size) {
        out.written.append(data, size);
        return false;  // the client is gone after the first piece
    };
    dynamic_cast<IAudioGenerationServer&>(*server).audio_generations({{"prompt", "x"}, {"duration", 2}}, out.sink,
                                                                     CallRecord::none());
    EXPECT_LT(out.written.size(), 96000u);
    // The child notices the closed connection in its own time, after the request has returned
    // here, so its abort is polled for up to 100 x 50 ms, or 5 seconds.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && media_.aborts("ts-server").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !media_.aborts("ts-server").empty();
    }()) << "the child kept sending";
}

TEST_F(GpuMediaOnStandIn, AceStepRunsTheLmJobThenTheSynthJobAndWritesTheAudioPart) {
    const auto server = loaded<AceStepServer>("acestep", {{"acestep_backend", "vulkan"}});
    EXPECT_EQ(media_.launches("ace-server").at(0)["argv"],
              json({"--models", model_dir_.string(), "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                    "--keep-loaded"}));

    // The lyrics carry spaces and a newline at their ends on purpose. They are trimmed to decide
    // whether the piece is instrumental, but sent to the child exactly as given.
    EXPECT_TRUE(is_wav(generated(*server, {{"prompt", "calm piano"}, {"lyrics", " hello moon \n"}, {"steps", 8}})));
    std::vector<json> posts;
    // Jobs are submitted with POST. The other requests follow a job's state and fetch its result,
    // and their number depends on timing, so they are left out of the comparison.
    for (const json& r : media_.requests("ace-server"))
        if (r["method"] == "POST") posts.push_back(r);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]["path"], "/lm");
    // The client's "steps" reaches the child as "inference_steps". The lm_mode and vocal_language
    // members are there because the request has lyrics, with "en" as the default language.
    EXPECT_EQ(posts[0]["json"], json({{"caption", "calm piano"},
                                      {"synth_model", ""},
                                      {"output_format", "wav24"},
                                      {"inference_steps", 8},
                                      {"lyrics", " hello moon \n"},
                                      {"lm_mode", "generate"},
                                      {"vocal_language", "en"}}));
    EXPECT_EQ(posts[1]["path"], "/synth");
    json synth = posts[0]["json"];
    synth["audio_codes"] = "stand-in-codes";
    EXPECT_EQ(posts[1]["json"], synth) << "the lm result is the synth request";

    // The tag is recognised in any letter case and with blanks around it, so this request has
    // nothing to sing and goes straight to the synth job.
    EXPECT_TRUE(is_wav(generated(*server, {{"prompt", "drums"}, {"lyrics", " [INSTRUMENTAL] "}})));
    // The last request of a finished generation is the one that fetches the result, which the
    // query member marks.
    const json last = media_.requests("ace-server").back();
    EXPECT_EQ(last["path"].get<std::string>().find("&result=1") != std::string::npos, true);
    // The log covers the whole test: the first two paths belong to the sung request, the third to
    // the instrumental one.
    std::vector<std::string> paths;
    for (const json& r : media_.requests("ace-server"))
        if (r["method"] == "POST") paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/lm", "/synth", "/synth"})) << "no lm job for an instrumental";
}

TEST_F(GpuMediaOnStandIn, AceStepFailuresBecomeOneErrorBody) {
    const auto server = loaded<AceStepServer>("acestep", {{"acestep_backend", "vulkan"}});
    // Reads the nested members by JSON pointer with a default, so an error body of another shape
    // gives a text that shows the whole reply and not just a failed lookup.
    const auto message = [&](const json& request) {
        const json body = json::parse(generated(*server, request), nullptr, false);
        EXPECT_EQ(body.value("/error/type"_json_pointer, ""), "backend_error") << body;
        return body.value("/error/message"_json_pointer, std::string("no error: ") + body.dump());
    };
    // Having no lyrics, this request counts as instrumental and skips the lm job. It reaches the
    // synth faults directly, while the lm fault below needs a request with lyrics.
    const json instrumental = {{"prompt", "x"}};
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"status", 503}, {"body", "busy"}}});
    EXPECT_EQ(message(instrumental), "synth submit failed (HTTP 503)");
    media_.set_faults({{{"service", "ace-server"}, {"path", "/lm"}, {"job_status", "failed"}}});
    EXPECT_EQ(message({{"prompt", "x"}, {"lyrics", "la"}}), "lm job ended with status 'failed'");
    // Success with a body that has no id still counts as a failure, since there would be no job to
    // poll.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"status", 200}, {"body", {{"no", "id"}}}}});
    EXPECT_EQ(message(instrumental), "synth submit returned no job id");
    // A result past the bound of a child's reply is refused as it arrives, not held whole.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"result_bytes", (256 << 20) + 1}}});
    EXPECT_EQ(message(instrumental),
              "acestep-server's reply was refused: response body is larger than 268435456 bytes");

    // A failed poll is not the end: the next one a second later sees the job done.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"poll_failures", 1}}});
    EXPECT_TRUE(is_wav(generated(*server, instrumental)));
}

TEST_F(GpuMediaOnStandIn, ACancelledAceStepRequestEndsAndPollsNoMore) {
    const auto server = loaded<AceStepServer>("acestep", {{"acestep_backend", "vulkan"}});
    // A job of 60 seconds cannot finish within the test, so an answer that arrives earlier can
    // only come from the cancellation.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"job_seconds", 60}}});
    // The request reads the flag on another thread while the test sets it, hence the atomic. It is
    // declared before the future, whose destructor waits for the request, so the flag outlives its
    // reader.
    std::atomic<bool> cancel{false};
    const CallRecord call{.cancel = {.cancelled = &cancel}};
    auto answer = std::async(std::launch::async, [&] { return generated(*server, {{"prompt", "x"}}, call); });
    // Gives the request time to submit its job and begin polling. Cancelled sooner, it could end
    // before the job exists, which has a different message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    cancel = true;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // wait_for returns as soon as the answer is there, so the time measured is that of the
    // cancellation and not the full five seconds allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(json::parse(answer.get())["error"]["message"], "synth cancelled");
    // The count is taken after the answer and compared 1.5 seconds later, which is longer than the
    // one-second pause between polls; a loop still running would show up as a further request.
    const size_t asked = media_.requests("ace-server").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(media_.requests("ace-server").size(), asked) << "polled after the cancellation";
    // The flag is still set, so this request is refused at the start, and its message names the
    // generation as a whole and not the synth job.
    EXPECT_EQ(json::parse(generated(*server, {{"prompt", "x"}}, call))["error"]["message"],
              "audio generation cancelled")
        << "a request cancelled before it starts";
}

TEST(AceStepParts, LyricsAndTheAudioPart) {
    // Blank lyrics and the bare tag count as instrumental in any letter case. Text after the tag
    // makes them real lyrics, as "[Instrumental] la" shows.
    for (const char* lyrics : {"", "  \r\n\t", "[Instrumental]", "  [INSTRUMENTAL]\n"})
        EXPECT_TRUE(is_instrumental_lyrics(lyrics)) << lyrics;
    for (const char* lyrics : {"la", "[Instrumental] la"}) EXPECT_FALSE(is_instrumental_lyrics(lyrics)) << lyrics;
    EXPECT_FALSE(acestep_stage_body({{"lyrics", 7}}).contains("lm_mode")) << "lyrics that are no text count as none";
    // A language that is not text falls back to "en" and is neither passed on nor refused.
    EXPECT_EQ(acestep_stage_body({{"lyrics", "la"}, {"vocal_language", 3}})["vocal_language"], "en");
    EXPECT_EQ(acestep_stage_body({{"lyrics", "la"}, {"vocal_language", "fr"}})["vocal_language"], "fr");

    // The audio is found by its content type and not by its position. It runs from the blank line
    // after the header to the line break before the next boundary, which leaves exactly
    // "RIFFdata".
    const std::string part =
        "--ace-batch-boundary\r\nContent-Type: application/json\r\n\r\n{}\r\n"
        "--ace-batch-boundary\r\nContent-Type: audio/wav\r\n\r\nRIFFdata\r\n--ace-batch-boundary--";
    EXPECT_EQ(extract_audio_part(part), "RIFFdata") << "not the first part";
    // Without a closing boundary the reply may have been cut short, so the result is empty and not
    // a partial sound.
    EXPECT_EQ(extract_audio_part("Content-Type: audio/wav\r\n\r\nRIFF"), "") << "no boundary after it";
    EXPECT_EQ(extract_audio_part("Content-Type: text/plain\r\n\r\nx\r\n--ace-batch-boundary"), "");
}

TEST_F(GpuMediaOnStandIn, TrellisSendsTheImageAsAFormAndWritesTheGlb) {
    const auto server =
        loaded<TrellisServer>("trellis", {{"trellis_backend", "vulkan"}, {"trellis_args", "--steps 12"}});
    // The resolution has a default of 512, and the custom arguments are split and added at the
    // end.
    EXPECT_EQ(media_.launches("trellis").at(0)["argv"],
              json({"--models", model_dir_.string(), "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                    "--res", "512", "--steps", "12"}));

    const std::string png = utils::base64_encode(testing::png_header(4, 4));
    // The data URL prefix is cut before decoding. The seed 42.9 is truncated to 42, the resolution
    // is accepted as text, and bg_removal is not sent.
    const std::string glb = mesh(*server, {{"image", "data:image/png;base64," + png},
                                           {"seed", 42.9},
                                           {"resolution", "1024"},
                                           {"bg_removal", true},
                                           {"uv", "box"}});
    EXPECT_EQ(glb.substr(0, 4), "glTF");
    // The parts are reduced to name, file name, type and value so that their order can be compared
    // as well. The image part has no value member and yields "", while plain fields have null for
    // file name and type.
    json fields = json::array();
    const json form = media_.requests("trellis").back()["form"];
    for (const json& part : form)
        fields.push_back({part["name"], part["filename"], part["content_type"], part.value("value", "")});
    EXPECT_EQ(fields, json::parse(R"([["image","input.png","image/png",""],["seed",null,null,"42"],
        ["resolution",null,null,"1024"],["uv",null,null,"box"]])"));
    // FF D8 FF E0 starts a JPEG, and there is no data URL here to name a type, so the file name
    // follows from the bytes alone. Without a seed the resolution is the second part of the form.
    mesh(*server, {{"image", utils::base64_encode(std::string("\xFF\xD8\xFF\xE0", 4))}, {"resolution", 1536}});
    EXPECT_EQ(media_.requests("trellis").back()["form"][0]["filename"], "input.jpg");
    EXPECT_EQ(media_.requests("trellis").back()["form"][1]["value"], "1536");
}

TEST_F(GpuMediaOnStandIn, TrellisRefusalsAreErrorBodies) {
    const auto server = loaded<TrellisServer>("trellis", {{"trellis_backend", "vulkan"}});
    // Counted after the load, so that requests made while the child was starting are not taken for
    // ones caused by the refusals.
    const size_t sent = media_.requests("trellis").size();
    // The WebP sample is built with its length of 16, since the zero bytes in it would otherwise
    // end the string after "RIFF". The last case has valid padding with more data behind it, which
    // must be refused and not cut off.
    const struct {
        json request;
        const char* message;
    } refusals[] = {
        {json::object(), "'image' must be a base64-encoded PNG, JPEG, BMP or GIF image"},
        {{{"image", 5}}, "'image' must be a base64-encoded PNG, JPEG, BMP or GIF image"},
        {{{"image", utils::base64_encode(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))}},
         "unsupported image format: expected PNG, JPEG, BMP, or GIF"},
        // A data URL without its comma is decoded whole, and its colon is no base64.
        {{{"image", "data:image/png;base64"}}, "'image' must be base64 data or a base64 data: URL"},
        {{{"image", "iVBORw0KGgo=AAAA"}}, "'image' must be base64 data or a base64 data: URL"},
    };
    for (const auto& r : refusals) {
        const json body = json::parse(mesh(*server, r.request));
        EXPECT_EQ(body,
                  json({{"error", {{"message", r.message}, {"type", "invalid_request_error"}, {"status_code", 400}}}}));
    }
    // Numbers the child's 32-bit integers cannot hold are refused before any conversion.
    const std::string png = utils::base64_encode(testing::png_header(4, 4));
    // The child's range ends at -2147483648 and 2147483647, so the second and third values lie one
    // step outside it. The largest unsigned 64-bit value would become -1 in a careless cast, and
    // converting a float that does not fit is undefined in C++, so the check has to come first.
    for (const auto& [member, value] : std::vector<std::pair<std::string, json>>{{"seed", 1e20},
                                                                                 {"seed", -2147483649.0},
                                                                                 {"seed", 2147483648},
                                                                                 {"seed", 18446744073709551615ull},
                                                                                 {"resolution", 1e300},
                                                                                 {"resolution", -4e9}}) {
        const json body = json::parse(mesh(*server, {{"image", png}, {member, value}}));
        EXPECT_EQ(body["error"], json({{"message", "'" + member + "' is out of range"},
                                       {"type", "invalid_request_error"},
                                       {"status_code", 400}}))
            << member << " " << value.dump();
    }
    EXPECT_EQ(media_.requests("trellis").size(), sent) << "nothing reached the child";

    // The seed has to be a number, although the resolution may come as text. The exception leaves
    // the call, as it does for a ThinkSound prompt of the wrong type.
    EXPECT_THROW(mesh(*server, {{"image", png}, {"seed", "7"}}), json::type_error);
    // The child's status goes into the message while its body "bad mesh" is left out. The error
    // has no status_code member here, unlike the one ThinkSound writes.
    media_.set_faults({{{"service", "trellis"}, {"path", "/generate"}, {"status", 422}, {"body", "bad mesh"}}});
    EXPECT_EQ(json::parse(mesh(*server, {{"image", png}})),
              json({{"error", {{"message", "generation failed (HTTP 422)"}, {"type", "backend_error"}}}}));
}

TEST_F(GpuMediaOnStandIn, TrellisCustomArgumentsAndBuilds) {
    auto server = create_server_for_recipe("trellis", {.log_level = "info"});
    // Options the server sets itself are reserved in each spelling: with the value as a separate
    // word, joined by "=", or in the short form. One server object serves all the attempts, as a
    // refused load leaves it usable.
    for (const char* args : {"--res 1024", "--res=1024", "--port 9", "-m x"}) {
        const std::string error = load_error(*server, model_at("trellis", model_dir_),
                                             {{"trellis_backend", "vulkan"}, {"trellis_args", args}});
        EXPECT_EQ(error.rfind("Invalid custom trellis-server arguments:\nArgument '", 0), 0u) << error;
    }
    {
        // A bin setting naming a program that is not there is reported, not silently installed over.
        const testing::ScopedEnv gone("NIMBARI_TRELLIS_VULKAN_BIN", (dir_ / "gone" / "trellis-server").string());
        // The setting in this block hides the fixture's own until the block ends, so the cuda12
        // load below runs with the normal settings again.
        const std::string error = load_error(*server, model_at("trellis", model_dir_), {{"trellis_backend", "vulkan"}});
        EXPECT_NE(error.find("path does not exist: " + (dir_ / "gone" / "trellis-server").string()), std::string::npos)
            << error;
    }
    // Shows that the refusals came before any program was started, not after a child had been
    // launched and stopped.
    EXPECT_TRUE(media_.launches("trellis").empty());
    loaded<TrellisServer>("trellis", {{"trellis_backend", "cuda12"}});
    const std::string exe_dir = media_.trellis_program().parent_path().string();
    EXPECT_EQ(env_of(media_.launches("trellis").back(), "PATH"), exe_dir + ":/usr/local/bin:/usr/bin:/bin")
        << "every CUDA build of TRELLIS";
}

TEST_F(GpuMediaOnStandIn, ACancelledMeshRequestStopsTheChildsWork) {
    const auto server = loaded<TrellisServer>("trellis", {{"trellis_backend", "vulkan"}});
    // With 60 seconds of work the child cannot answer in time, so the request can end within the
    // ten seconds allowed only through the cancellation.
    media_.set_faults({{{"service", "trellis"}, {"path", "/generate"}, {"work_seconds", 60}}});
    std::atomic<bool> cancel{false};
    const CallRecord call{.cancel = {.cancelled = &cancel}};
    auto answer = std::async(std::launch::async, [&] {
        return mesh(*server, {{"image", utils::base64_encode(testing::png_header(4, 4))}}, call);
    });
    // Half a second lets the request reach the child first; otherwise there would be no work to
    // abort and the last check would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel = true;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(json::parse(answer.get())["error"]["type"], "backend_error");
    // Ending the client's request is not enough: the child must also see its connection close and
    // give up the work. It records that on its own, so the test polls for up to 5 seconds.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && media_.aborts("trellis").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !media_.aborts("trellis").empty();
    }()) << "the child went on generating";
}

}  // namespace
}  // namespace nimbo::backends
