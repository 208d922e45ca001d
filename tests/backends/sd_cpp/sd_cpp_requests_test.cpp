// What SdCppServer sends: its release assets, its command lines, the
// extra-arguments block of image requests and the video job body.

#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/service_errors.h"
#include "server/system_info/recipe_availability.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends {
namespace {

using nlohmann::json;
using sd_cpp::sd_cpp_release_asset;

// The values stand for options that were set, as opposed to what a request carries. With the
// default, the request alone decides.
models::RecipeOptions sd_options(const json& values = json::object()) { return {"sd-cpp", values}; }

// A machine whose only GPU is an NVIDIA one of compute capability 8.9.
testing::ScopedSystemInfo::ProbeMaker nvidia_host() {
    // A maker is returned, not a probe, so the scope that receives it can build the probe itself.
    return [] {
        auto info = std::make_unique<testing::FixedSystemInfo>();
        GpuInfo gpu;
        gpu.name = "NVIDIA GeForce RTX 4090";
        gpu.available = true;
        gpu.index = 0;
        gpu.uuid = "GPU-4090";
        // This string ends up in the archive name: "8.9" becomes sm_89.
        gpu.compute_capability = "8.9";
        info->nvidia = {gpu};
        return info;
    };
}

TEST(SdCppReleaseAsset, LinuxArchivesOfEachBuildNamedByTheVersionWithoutItsBuildNumber) {
    struct Case {
        std::string backend, version, asset;
    };
    // The second dash-separated part is dropped when it is a number: master-388-abc1234 becomes
    // master-abc1234, and m-12-x-y becomes m-x-y. A part that is a letter or empty stays, as in
    // a-b-c and a--b. A backend without a build gets no asset name.
    for (const Case& c : std::vector<Case>{
             {"vulkan", "master-388-abc1234", "sd-master-abc1234-bin-linux-vulkan-x64.zip"},
             {"cpu", "master-abc1234", "sd-master-abc1234-bin-linux-cpu-x64.zip"},
             {"cpu", "a-b-c", "sd-a-b-c-bin-linux-cpu-x64.zip"},
             {"cpu", "a--b", "sd-a--b-bin-linux-cpu-x64.zip"},
             {"cpu", "m-12-x-y", "sd-m-x-y-bin-linux-cpu-x64.zip"},
             {"metal", "master-1-a", ""},
         }) {
        const ReleaseAsset asset = sd_cpp_release_asset(c.backend, c.version);
        EXPECT_EQ(asset.asset_name, c.asset) << c.backend << " " << c.version;
        // Checked for "metal" too: the repository is filled in even when there is no archive.
        EXPECT_EQ(asset.repository, "nimbari/stable-diffusion.cpp");
    }
    // tessar is short for its stable channel; vulkan passes through unchanged.
    EXPECT_EQ(sd_cpp::sd_cpp_backend_key("tessar"), "tessar-stable");
    EXPECT_EQ(sd_cpp::sd_cpp_backend_key("vulkan"), "vulkan");
}

TEST(SdCppReleaseAsset, GpuBuildsNeedTheirGpuBeforeAnythingIsDownloaded) {
    {
        // This host has no GPU. The block ends its scope before the NVIDIA host below is
        // installed.
        testing::ScopedSystemInfo host([] { return std::make_unique<testing::FixedSystemInfo>(); }, build_recipes_info);
        for (const char* backend : {"cuda", "tessar"}) {
            try {
                sd_cpp_release_asset(backend, "master-1-a");
                ADD_FAILURE() << backend;
            } catch (const std::runtime_error& e) {
                // Just the recipe name is looked for in the message, so its wording may change
                // freely.
                EXPECT_NE(std::string(e.what()).find("sd-cpp"), std::string::npos) << e.what();
            }
        }
    }
    testing::ScopedSystemInfo host(nvidia_host(), build_recipes_info);
    // The CUDA archive has a naming pattern of its own: no "bin" part, and the compute capability
    // before the architecture.
    EXPECT_EQ(sd_cpp_release_asset("cuda", "master-388-abc1234").asset_name,
              "sd-master-abc1234-linux-cuda-sm_89-x64.zip");
}

TEST(SdCppLaunchEnv, GpuBuildsFindTheirLibrariesBesideTheProgramFirst) {
    const testing::ScopedEnv library_path("LD_LIBRARY_PATH", std::nullopt);
    {
        // With PATH unset, the new value must be the directory alone. A trailing colon would add
        // an empty entry, which a POSIX search reads as the current directory.
        const testing::ScopedEnv path("PATH", std::nullopt);
        const sd_cpp::SdCppLaunchEnv cuda = sd_cpp::sd_cpp_launch_env("cuda", "/opt/sd/sd-server");
        EXPECT_EQ(cuda.executable, "/opt/sd/sd-server");
        EXPECT_EQ(cuda.working_dir, "/opt/sd");
        EXPECT_EQ(cuda.env, (EnvOverrides{{"PATH", "/opt/sd"}, {"LD_LIBRARY_PATH", "/opt/sd"}}));
    }
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    // Without a Corvane GPU there is no runtime to add; the program's directory still goes first.
    testing::ScopedSystemInfo host([] { return std::make_unique<testing::FixedSystemInfo>(); }, build_recipes_info);
    // An existing PATH is kept behind the program's directory, so libraries and tools beside the
    // program are found first.
    EXPECT_EQ(sd_cpp::sd_cpp_launch_env("tessar-stable", "/opt/sd/sd-server").env,
              (EnvOverrides{{"PATH", "/opt/sd:/usr/bin:/bin"}, {"LD_LIBRARY_PATH", "/opt/sd"}}));
    // The CPU build needs no overrides. A bare relative name still comes back as an absolute path.
    const sd_cpp::SdCppLaunchEnv cpu = sd_cpp::sd_cpp_launch_env("cpu", "sd-server");
    EXPECT_TRUE(cpu.env.empty());
    EXPECT_TRUE(std::filesystem::path(cpu.executable).is_absolute()) << cpu.executable;
}

TEST(SdCppCommandArgs, LayoutsWorkaroundsAndReservedFlags) {
    struct Case {
        SdCppCommandInputs in;
        std::vector<std::string> args;
    };
    // The VAE decides the layout: with one, the main file goes to --diffusion-model and a text
    // encoder to --llm; without one, the main file goes to -m. The T5 encoder is passed in both
    // layouts. Vulkan adds two workaround flags, and a custom --diffusion-fa does not repeat the
    // one already there. Quotes in the custom string hold '2 3' together as one argument.
    const std::vector<Case> cases = {
        {{.port = 8001, .main = "m"}, {"--listen-port", "8001", "-m", "m"}},
        {{.port = 8001, .main = "m", .t5xxl = "t"}, {"--listen-port", "8001", "-m", "m", "--t5xxl", "t"}},
        // A text encoder without a VAE is no split layout, and is not passed.
        {{.port = 1, .main = "m", .text_encoder = "e"}, {"--listen-port", "1", "-m", "m"}},
        {{.port = 1, .main = "m", .text_encoder = "e", .t5xxl = "t", .vae = "v"},
         {"--listen-port", "1", "--diffusion-model", "m", "--llm", "e", "--t5xxl", "t", "--vae", "v"}},
        {{.port = 1, .main = "m", .t5xxl = "t", .vae = "v", .verbose = true},
         {"--listen-port", "1", "--diffusion-model", "m", "--t5xxl", "t", "--vae", "v", "-v"}},
        {{.port = 1, .main = "m", .key = "vulkan"},
         {"--listen-port", "1", "-m", "m", "--vae-tiling", "--diffusion-fa"}},
        {{.port = 1, .main = "m", .key = "vulkan", .custom = "--diffusion-fa"},
         {"--listen-port", "1", "-m", "m", "--vae-tiling", "--diffusion-fa"}},
        {{.port = 1, .main = "m", .key = "tessar-stable", .custom = "--backend Vulkan0 --steps '2 3'"},
         {"--listen-port", "1", "-m", "m", "--backend", "Vulkan0", "--steps", "2 3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sd_cpp_command_args(c.in), c.args) << c.in.custom;

    // A reserved flag is also caught when written with an equals sign. --backend is allowed in the
    // table above and becomes reserved once a device has been selected, since the two could
    // contradict each other.
    for (const auto& [custom, device] : {std::pair{"--listen-port=9", false}, {"-v", false}, {"--backend x", true}}) {
        try {
            sd_cpp_command_args({.port = 1, .main = "m", .custom = custom, .device_selected = device});
            ADD_FAILURE() << custom;
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match at the start alone, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid custom sd-server arguments:\nArgument '", 0), 0u)
                << e.what();
        }
    }
}

TEST(SdCppExtraArgs, OnlyWhatTheRequestOrTheSetOptionsGive) {
    // With nothing to say the result is null, not an empty object.
    EXPECT_TRUE(sd_cpp_extra_args(json::object(), sd_options(), true).is_null());
    // The guidance passes through a 32-bit float, so 7.1 comes out as 7.099999904632568. The set
    // option of 20 steps replaces the 25 of the request. Objects of this JSON type keep their keys
    // sorted, which makes the dumped text comparable.
    EXPECT_EQ(sd_cpp_extra_args({{"cfg_scale", 7.1}, {"steps", 25.0}}, sd_options({{"steps", 20}}), true).dump(),
              R"({"sample_params":{"guidance":{"txt_cfg":7.099999904632568},"sample_steps":20}})");
    // A request for 0 steps leaves the step count out, even with 20 set as an option, and the
    // sample_method of the request wins over the sampling_method option.
    EXPECT_EQ(sd_cpp_extra_args({{"steps", 0}, {"sample_method", "euler"}, {"flow_shift", 3}},
                                sd_options({{"steps", 20}, {"sampling_method", "heun"}}), true)
                  .dump(),
              R"({"sample_params":{"flow_shift":3.0,"sample_method":"euler"}})");
    // A variation leaves out the flow shift.
    EXPECT_TRUE(sd_cpp_extra_args({{"flow_shift", 3}}, sd_options(), false).is_null());
    // An image seed is cut to its low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. A seed
    // written as 12.0 is no integer and is left out.
    EXPECT_EQ(sd_cpp_extra_args({{"seed", 4294967297LL}}, sd_options(), true).dump(), R"({"seed":1})");
    EXPECT_EQ(sd_cpp_extra_args({{"seed", 12.0}}, sd_options(), true).dump(), "null");
    // Both values are negative as signed 32-bit integers (2147483648 is 2^31), and a negative seed
    // asks for a random one. The child gets a number from 0 to 2^31 - 1, never the negative value.
    for (const json& seed : {json(-1), json(2147483648LL)}) {
        const json random = sd_cpp_extra_args({{"seed", seed}}, sd_options(), true)["seed"];
        EXPECT_GE(random.get<int64_t>(), 0) << seed;
        EXPECT_LE(random.get<int64_t>(), 2147483647) << seed;
    }
    // A value the child's float cannot hold is refused, whether the request or a set option gives it.
    EXPECT_EQ(sd_cpp_extra_args({{"cfg_scale", 3.4028234663852886e38}}, sd_options(), true).dump(),
              R"({"sample_params":{"guidance":{"txt_cfg":3.4028234663852886e+38}}})");
    // The row above is the largest 32-bit float and passes; -3.41e38 lies just beyond the negative
    // end. Each row puts the value in the request or in the options, and the message must name the
    // field either way.
    const std::tuple<json, json, const char*> refusals[] = {
        {{{"cfg_scale", 1e39}}, json::object(), "cfg_scale"},
        {{{"cfg_scale", -3.41e38}}, json::object(), "cfg_scale"},
        {json::object(), {{"cfg_scale", 1e300}}, "cfg_scale"},
        {{{"flow_shift", 1e39}}, json::object(), "flow_shift"},
        {json::object(), {{"flow_shift", -1e39}}, "flow_shift"},
    };
    for (const auto& [request, options, name] : refusals) {
        try {
            sd_cpp_extra_args(request, sd_options(options), true);
            ADD_FAILURE() << request << options << " was taken";
        } catch (const InvalidRequestException& e) {
            EXPECT_EQ(e.what(), std::string("Invalid request: ") + name +
                                    " must be a finite number within the 32-bit float range")
                << request << options;
        }
    }
    // A size string beats width and height. Without one, set options beat the sides of the
    // request, giving 64x32.
    EXPECT_EQ(sd_cpp_image_size({{"size", "640x480"}, {"width", 1}, {"height", 2}}, sd_options()), "640x480");
    EXPECT_EQ(sd_cpp_image_size({{"width", 512.0}, {"height", 512}}, sd_options({{"width", 64}, {"height", 32}})),
              "64x32");
    // 512.0 is not taken as an integer side, and a height alone makes no size.
    EXPECT_EQ(sd_cpp_image_size({{"width", 512.0}, {"height", 512}}, sd_options()), "");
}

TEST(SdCppVideoBody, FrameCountsSeedsAndSamplingParameters) {
    struct Case {
        json request;
        json expected;  // the members compared
    };
    // Frames are duration times 16 plus 1, so 2 seconds give 33 and 0 gives 1; a negative duration
    // is held at 1. An explicit video_frames wins over the duration, and an fps of 24.0 is no
    // integer, so 16 stays. Without either, 33 frames are sent. Unlike an image seed, 5000000000
    // goes through whole, and 30.7 steps are cut to 30.
    const std::vector<Case> cases = {
        {{{"prompt", "a cat"}, {"duration", 2}}, {{"video_frames", 33}, {"fps", 16}}},
        {{{"duration", 0}}, {{"video_frames", 1}}},
        {{{"duration", -3}}, {{"video_frames", 1}}},
        {{{"duration", 2}, {"video_frames", 49}, {"fps", 24.0}}, {{"video_frames", 49}, {"fps", 16}}},
        {{{"seed", 5000000000LL}}, {{"seed", 5000000000LL}, {"video_frames", 33}}},
        {{{"steps", 30.7}, {"sampling_method", ""}, {"cfg_scale", 5}},
         {{"sample_params", {{"guidance", {{"txt_cfg", 5.0}}}, {"sample_method", ""}, {"sample_steps", 30}}}}},
    };
    for (const Case& c : cases) {
        const json body = sd_cpp_video_body(c.request, sd_options());
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << key << " of " << c.request;
    }
    // 0.5 is cut to 0 steps, which counts as not given, and no empty sample_params is left behind.
    EXPECT_FALSE(sd_cpp_video_body({{"steps", 0.5}}, sd_options()).contains("sample_params"));
    // A side is checked before it is narrowed: 2^32 + 512 is no 512.
    EXPECT_EQ(sd_cpp_video_body({{"width", 4096}, {"height", 1}}, sd_options())["width"], 4096);
    for (const json& request : {json{{"width", 4294967808LL}}, json{{"height", 0}}, json{{"width", 4097}}})
        EXPECT_THROW(sd_cpp_video_body(request, sd_options()), InvalidRequestException) << request;
    // A seed of -1 is replaced by a random one that fits a signed 32-bit integer.
    const json random = sd_cpp_video_body({{"seed", -1}}, sd_options())["seed"];
    EXPECT_TRUE(random.get<int64_t>() >= 0 && random.get<int64_t>() <= 2147483647) << random;
}

}  // namespace
}  // namespace nimbo::backends
