// SdCppServer on the sd-server and sd-cli stand-ins (tests/support/media_backend.h):
// the launch, the three image requests as the child sees them, video jobs
// that finish, are cancelled, fail or get lost, and upscales that leave no
// temporary files behind, whatever happens to the tool.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/json/json_file.h"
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

// Width and height of a PNG's IHDR.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
    // Reads four bytes, most significant first. The cast keeps bytes from 0x80 up from being
    // sign-extended into the higher bits, and at() throws when the data is too short.
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
        return v;
    };
    // A PNG starts with an 8-byte signature, then the 4-byte length and 4-byte type of the IHDR
    // chunk, so the width is at 16 and the height at 20.
    return {be32(16), be32(20)};
}

class SdServerOnStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_);
        testing::write_file(main_, "weights");
    }

    // Creates a server, loads the painter model with the given options and hands over ownership.
    // An exception from load passes through to the caller, which the refusal test relies on.
    std::unique_ptr<WrappedServer> loaded(const json& options = json::object()) {
        auto server = create_server_for_recipe("sd-cpp", {.log_level = "info"});
        ModelInfo model{.name = "painter", .recipe = "sd-cpp"};
        model.checkpoints["main"] = "org/painter:model.gguf";
        // This resolved path, not the checkpoint name, is what the child receives after -m.
        model.resolved_paths["main"] = main_.string();
        const models::RecipeOptions recipe_options("sd-cpp", options);
        server->load("painter", model, recipe_options, false);
        // Recorded after load has returned, so a refused load never gets this far.
        server->set_loaded_model("painter", "org/painter", ModelType::Image, DEVICE_CPU, recipe_options);
        return server;
    }
    // The reference cast throws std::bad_cast if the recipe produced another kind of server,
    // instead of giving a null pointer to trip over later.
    static SdCppServer& sd(const std::unique_ptr<WrappedServer>& server) { return dynamic_cast<SdCppServer&>(*server); }

    // The entries the upscales left in the temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().filename().string());
        return names;
    }

    testing::ScopedTempDir dir_;
    fs::path tmp_ = dir_ / "tmp";
    fs::path main_ = dir_ / "model.gguf";
    MediaBackend media_;
    testing::ScopedEnv bin_{"NIMBARI_SDCPP_CPU_BIN", media_.sd_server_program().string()};
    testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    // Offline: the stand-in named by the bin setting is used as installed.
    testing::ScopedConfig config_{testing::with_defaults({{"offline", true}, {"sdcpp", {{"backend", "cpu"}}}})};
};

TEST_F(SdServerOnStandIn, StartsTheChildAndSendsTheImageRequestsItUnderstands) {
    const auto server = loaded();
    const std::vector<json> launches = media_.launches("sd-server");
    ASSERT_EQ(launches.size(), 1u);
    // The whole vector is compared, so an extra flag on the CPU build would fail here. The port is
    // the one the server chose for itself.
    EXPECT_EQ(launches[0]["argv"], json({"--listen-port", std::to_string(server->port()), "-m", main_.string()}));

    // The size and the count travel as request fields, while the seed travels inside the prompt,
    // in the block checked below.
    const json generated = sd(server).image_generations({{"prompt", "a fox"}, {"size", "32x16"}, {"n", 2}, {"seed", 7}},
                                                        CallRecord::none());
    ASSERT_EQ(generated["data"].size(), 2u) << generated;
    EXPECT_EQ(png_size(utils::base64_decode(generated["data"][0]["b64_json"].get<std::string>())),
              std::make_pair(32u, 16u));
    EXPECT_EQ(media_.requests("sd-server").back()["json"]["prompt"],
              R"(a fox <sd_cpp_extra_args>{"seed":7}</sd_cpp_extra_args>)");

    const std::string image = utils::base64_encode(testing::png_header(8, 8));
    // The image comes with a blank file name and is sent as image.png.
    const json edited = sd(server).image_edits({{"prompt", "p"},
                                                {"image_files", {{{"data", image}, {"filename", ""}}}},
                                                {"mask_data", image},
                                                {"size", "16x16"}},
                                               CallRecord::none());
    ASSERT_TRUE(edited.contains("data")) << edited;
    json parts = json::array();
    const json form = media_.requests("sd-server").back()["form"];
    // Plain fields have neither a file name nor a content type and show up as null. Collecting the
    // parts in order checks their sequence as well.
    for (const json& part : form) parts.push_back({part["name"], part["filename"], part["content_type"]});
    EXPECT_EQ(parts, json::parse(R"([["prompt",null,null],["n",null,null],["size",null,null],
        ["image[]","image.png","application/octet-stream"],["mask","mask.png","image/png"]])"));

    // The caller's prompt is dropped and the fixed word "variation" sent. No seed or sampling
    // value was given, so the block holds null.
    ASSERT_TRUE(sd(server)
                    .image_variations({{"prompt", "ignored"}, {"image_data", image}}, CallRecord::none())
                    .contains("data"));
    EXPECT_EQ(media_.requests("sd-server").back()["form"][0]["value"],
              "variation <sd_cpp_extra_args>null</sd_cpp_extra_args>");
}

// Whoever calls (a route, a job, a tool), a count or a side is checked before
// it is narrowed, and a refused request never reaches the child.
TEST_F(SdServerOnStandIn, ImageCountsAndSizesBeyondTheirBoundsAreRefusedBeforeTheChildIsAsked) {
    const auto server = loaded();
    const std::string image = utils::base64_encode(testing::png_header(8, 8));
    struct Refusal {
        json request;
        const char* message;
    };
    // The large values are ones that narrowing would disguise: 4294967808 is 2^32 + 512 and would
    // turn into an acceptable 512, and 18446744073709551615 is 2^64 - 1, which would turn into -1.
    const Refusal refusals[] = {
        {{{"n", 11}}, "Invalid request: n must be an integer from 1 to 10"},
        {{{"n", 1e30}}, "Invalid request: n must be an integer from 1 to 10"},
        {{{"n", 0}}, "Invalid request: n must be an integer from 1 to 10"},
        {{{"n", 18446744073709551615ull}}, "Invalid request: n must be an integer from 1 to 10"},
        {{{"width", 4294967808LL}, {"height", 512}}, "Invalid request: width must be an integer from 1 to 4096"},
        {{{"width", 512}, {"height", -512}}, "Invalid request: height must be an integer from 1 to 4096"},
    };
    // Counted after the load, so that only the calls below can change the number.
    const size_t asked = media_.requests("sd-server").size();
    using Call = json (SdCppServer::*)(const json&, const CallRecord&);
    // Pointers to members let the three entry points share one table: three calls times six
    // refusals. A check made in just one of them would fail here.
    for (const Call call :
         {&SdCppServer::image_generations, &SdCppServer::image_edits, &SdCppServer::image_variations}) {
        for (const Refusal& refusal : refusals) {
            // The row is copied and completed with a prompt and an image, so the count or the side
            // is what gets refused.
            json request = refusal.request;
            request["prompt"] = "p";
            request["image_data"] = image;
            try {
                (sd(server).*call)(request, CallRecord::none());
                ADD_FAILURE() << request.dump() << " was sent";
            } catch (const InvalidRequestException& e) {
                EXPECT_STREQ(e.what(), refusal.message) << request.dump();
            }
        }
    }
    EXPECT_EQ(media_.requests("sd-server").size(), asked);
    // Within the bounds, the child is asked with the count as an integer.
    ASSERT_TRUE(sd(server)
                    .image_generations({{"prompt", "p"}, {"n", 2.0}, {"width", 16}, {"height", 8}}, CallRecord::none())
                    .contains("data"));
    EXPECT_EQ(media_.requests("sd-server").back()["json"]["n"], json(2));
    // Separate sides reach the child joined into one size string.
    EXPECT_EQ(media_.requests("sd-server").back()["json"]["size"], "16x8");
}

TEST_F(SdServerOnStandIn, LoadRefusalsNameTheProblem) {
    // Returns the message of the refusal, or "loaded" when there was none, so an unexpected
    // success shows up as a plain mismatch.
    const auto refusal = [&](const json& options) {
        try {
            loaded(options);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("loaded");
    };
    // The fixture selects the cpu backend, and a Vulkan device does not belong to it.
    EXPECT_EQ(refusal({{"sd-cpp_device", "Vulkan0"}}), "Device 'Vulkan0' is incompatible with sd.cpp backend 'cpu'");
    EXPECT_EQ(refusal({{"sdcpp_args", "--listen-port=9"}}).rfind("Invalid custom sd-server arguments:\n", 0), 0u);
    // The same path becomes a directory first and then nothing at all, so the two messages are
    // told apart by what is on disk. The directory is empty, which lets fs::remove take it away.
    fs::remove(main_);
    fs::create_directories(main_);
    EXPECT_EQ(refusal({}), "Model path is a directory, not a file: " + main_.string());
    fs::remove(main_);
    EXPECT_EQ(refusal({}), "Model file does not exist: " + main_.string());
    // All four refusals come before a process is started.
    EXPECT_TRUE(media_.launches("sd-server").empty());
}

TEST_F(SdServerOnStandIn, TheVulkanBuildGetsItsWorkaroundsAndPicksADeviceTheBuildReports) {
    const testing::ScopedEnv vulkan("NIMBARI_SDCPP_VULKAN_BIN", media_.sd_server_program().string());
    // The option of this load overrides the cpu backend in the configuration.
    const auto server = loaded({{"sd-cpp_backend", "vulkan"}});
    const json argv = media_.launches("sd-server").back()["argv"];
    // Places 0 to 3 hold the port flag, the port, -m and the model path; the workaround flags
    // follow directly.
    EXPECT_EQ(json({argv[4], argv[5]}), json({"--vae-tiling", "--diffusion-fa"})) << argv;
    server->unload();

    // The stand-in build reports one CPU device: a Vulkan selection is refused with what it reported.
    try {
        loaded({{"sd-cpp_backend", "vulkan"}, {"sd-cpp_device", "Vulkan0"}});
        ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Selected GPU Vulkan0 is not available: the backend reported no vulkan devices");
    }
    // The listing ran once and is remembered for the same program.
    const auto listings = [&] {
        // Listings are told from serving launches by their argument vector; each match adds one to
        // the count.
        int count = 0;
        for (const json& launch : media_.launches("sd-server")) count += launch["argv"] == json({"--list-devices"});
        return count;
    };
    EXPECT_EQ(listings(), 1);
    // This direct probe returns the one CPU device, and the count below stays at 1, so it used the
    // listing made during the refused load.
    EXPECT_EQ(sd_cpp::probe_sdcpp_devices("vulkan", media_.sd_server_program().string()).size(), 1u);
    EXPECT_EQ(listings(), 1);
    // Another path has no remembered listing. The program cannot be run, and that is an error, not
    // an empty list of devices.
    EXPECT_THROW(sd_cpp::probe_sdcpp_devices("vulkan", (dir_ / "no-such-sd-server").string()), std::runtime_error);
}

// Adds the need for ffmpeg to the server fixture; without it these tests are skipped and do not
// fail.
class SdVideoOnStandIn : public SdServerOnStandIn {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the base setup is not run, and the test body
        // is not run either.
        if (const std::string why = testing::ffmpeg_missing(); !why.empty()) GTEST_SKIP() << why;
        SdServerOnStandIn::SetUp();
    }
    bool submitted() const {
        for (const json& request : media_.requests("sd-server"))
            if (request["path"] == "/sdcpp/v1/vid_gen") return true;
        return false;
    }
};

TEST_F(SdVideoOnStandIn, AFinishedJobAnswersItsResult) {
    const auto server = loaded();
    // The call blocks until the job is over and answers with the video itself, not with a job id.
    const json result =
        sd(server).video_generations({{"prompt", "waves"}, {"video_frames", 5}, {"fps", 8}}, CallRecord::none());
    ASSERT_TRUE(result.contains("b64_json")) << result;
    // These four bytes are the EBML signature that a WebM file starts with.
    EXPECT_EQ(utils::base64_decode(result["b64_json"].get<std::string>()).substr(0, 4), "\x1A\x45\xDF\xA3");
    // The body holds the three given members and nothing else: no seed or sample_params is filled
    // in.
    EXPECT_EQ(media_.requests("sd-server").back()["json"],
              json::parse(R"({"fps":8,"prompt":"waves","video_frames":5})"));
    // An unsupported format comes back as an error object in the reply; it is not thrown like the
    // refused sizes of image requests.
    const json refused = sd(server).video_generations({{"output_format", "mp4"}}, CallRecord::none());
    EXPECT_EQ(refused["error"]["message"],
              "Invalid request: stable-diffusion.cpp video supports output_format webm, webp or avi");
}

TEST_F(SdVideoOnStandIn, ACancelledJobIsCancelledOnTheChildWhichKeepsServing) {
    // The job would run for 60 seconds, so it is certain to be still running when it is cancelled.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_seconds", 60}}});
    const auto server = loaded();
    // Atomic because this thread sets it while the worker reads it. It is declared before the
    // future, whose destructor waits for the worker, so the worker never sees it or the server
    // destroyed.
    std::atomic<bool> cancel{false};
    auto job = std::async(std::launch::async, [&] {
        return sd(server).video_generations({{"prompt", "x"}}, {.cancel = {.cancelled = &cancel}});
    });
    while (!submitted()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Raised after the child has the job; earlier, the call would end without sending anything,
    // which is the case tested at the end.
    cancel = true;
    // Ten seconds is far below the 60 of the job, so being ready by then means that the
    // cancellation ended it.
    ASSERT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const json reply = job.get();
    EXPECT_EQ(reply, json::parse(R"({"error":{"message":"sd-server error: video generation canceled",
        "type":"backend_error"}})"));
    // Cancelling the wait on this side is not enough: the child has to be told, or it would go on
    // working on the job.
    EXPECT_EQ(media_.requests("sd-server").back()["path"], "/sdcpp/v1/jobs/job-1/cancel");
    EXPECT_TRUE(server->is_alive());
    // Raised before the call, nothing is sent.
    const size_t sent = media_.requests("sd-server").size();
    // The flag is still raised from before. The reply is the same as for a job cancelled midway,
    // and the unchanged request count shows that the child was not asked.
    EXPECT_EQ(sd(server).video_generations({{"prompt", "y"}}, {.cancel = {.cancelled = &cancel}})["error"]["message"],
              "sd-server error: video generation canceled");
    EXPECT_EQ(media_.requests("sd-server").size(), sent);
}

TEST_F(SdVideoOnStandIn, AFailedJobIsABackendErrorAndALostOneStopsTheChild) {
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/vid_gen"}, {"job_error", "out of memory"}}});
    const auto server = loaded();
    // The child's error is put into the message as JSON, which is why the text has quotes of its
    // own.
    EXPECT_EQ(sd(server).video_generations({{"prompt", "x"}}, CallRecord::none()),
              json::parse(R"({"error":{"message":"sd-server error: \"out of memory\"","type":"backend_error"}})"));
    // A job that fails is an ordinary answer, and the child goes on serving.
    EXPECT_TRUE(server->is_alive());

    // Every state read of the next job fails: after five the child is stopped.
    media_.set_faults({{{"service", "sd-server"}, {"path", "/sdcpp/v1/jobs/job-2"}, {"status", 500}, {"body", "x"}}});
    // The child has already served job-1, so this submission becomes job-2, the one whose state
    // reads fail.
    const json lost = sd(server).video_generations({{"prompt", "x"}}, CallRecord::none());
    EXPECT_EQ(lost["error"]["status_code"], 500) << lost;
    // With its state unreadable the job might still be running, so the child is stopped and must
    // be loaded again before further use.
    EXPECT_FALSE(server->is_alive());
}

TEST_F(SdServerOnStandIn, UpscalesLeaveNoTemporaryFilesWhateverTheToolDoes) {
    // No model is loaded: an upscale runs sd-cli as a separate process and does not need the
    // sd-server child.
    auto server = create_server_for_recipe("sd-cpp", {.log_level = "info"});
    auto& upscaler = dynamic_cast<IUpscaleServer&>(*server);
    const std::string image = utils::base64_encode(testing::png_header(20, 10));
    const std::string model = (dir_ / "esrgan.pth").string();

    const std::string result = upscaler.upscale(image, model, 3.0, CallRecord::none());
    ASSERT_FALSE(result.empty());
    // The size is that of the picture the tool wrote, 40x20 for an input of 20x10. The image is
    // returned as it is and not scaled again here.
    EXPECT_EQ(png_size(utils::base64_decode(result)), std::make_pair(40u, 20u));
    const json argv = media_.launches("sd-cli").back()["argv"];
    ASSERT_EQ(argv.size(), 8u) << argv;
    // Places 5 and 7 are the input and output paths, made up anew for each run, so they are left
    // out of the comparison.
    EXPECT_EQ(json({argv[0], argv[1], argv[2], argv[3], argv[4], argv[6]}),
              json({"-M", "upscale", "--upscale-model", model, "-i", "-o"}));
    const fs::path input = argv[5].get<std::string>();
    // The files live in a directory of their own, named sd-upscale- plus a changing part, directly
    // below TMPDIR. An empty listing therefore means that this directory is gone too, not just its
    // files.
    EXPECT_EQ(input.parent_path().parent_path(), tmp_);
    EXPECT_EQ(input.parent_path().filename().string().rfind("sd-upscale-", 0), 0u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // One tool fails with exit code 3; the other is told to write no output. Both must end in an
    // empty result without an exception, and both must still clean up.
    for (const json& fault : {json{{"exit_code", 3}}, json{{"no_output", true}}}) {
        json rule = {{"service", "sd-cli"}, {"path", "upscale"}};
        // Merges the fault into the rule that selects the upscale command.
        rule.update(fault);
        media_.set_faults(json::array({rule}));
        EXPECT_EQ(upscaler.upscale(image, model, 0, CallRecord::none()), "") << fault;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << fault;
    }

    // The client goes while the tool runs: it is killed at once.
    media_.set_faults({{{"service", "sd-cli"}, {"path", "upscale"}, {"hang", 60}}});
    const auto started = std::chrono::steady_clock::now();
    // The callback turns true half a second after the start, when the tool is already hanging. It
    // has to be polled while the process runs; a check before the start alone would miss it.
    const CallRecord gone{.cancel = {.should_cancel = [&] {
                              return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500);
                          }}};
    EXPECT_EQ(upscaler.upscale(image, model, 0, gone), "");
    // The tool would hang for 60 seconds, so returning within ten shows that it was killed and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nimbo::backends
