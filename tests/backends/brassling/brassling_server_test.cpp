// The Brassling backend: the environment and extra paths of its launch, its
// context size, the kernel check from a KFD node's properties, and a load that
// runs its container through the container engine stand-in.

#include "server/backends/brassling/brassling_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/container_engine.h"
#include "tests/support/fake_container_host.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(BrasslingServerRegistry, TheRecipeMakesThisServerWithItsPolicyAndInstallParameters) {
    const auto made = create_server_for_recipe("brassling", {});
    EXPECT_NE(dynamic_cast<BrasslingServer*>(made.get()), nullptr);
    EXPECT_EQ(made->name(), "brassling");
    // Compared by address, so the registry must hand out the backend's own objects and not equal
    // copies.
    EXPECT_EQ(&get_backend_ops("brassling"), &brassling_backend_ops());
    EXPECT_EQ(find_install_params("brassling"), &brassling_install_params());
}

TEST(BrasslingLaunch, EnvironmentNamesTheFilesAndFourExtraPathsStay) {
    ModelInfo model;
    model.resolved_paths["main"] = "/m/model.tqs";
    BackendLaunchSpec spec = brassling_launch_spec(model, 8192, 8010);
    // The launch is described by environment and paths alone, so the executable and argument list
    // stay empty.
    EXPECT_TRUE(spec.executable.empty());
    EXPECT_TRUE(spec.args.empty());
    // The slots are positional: checkpoint, lookup table, tokenizer, vision tower. A missing file
    // keeps its slot as an empty string, so the later ones do not shift.
    EXPECT_EQ(spec.extra_paths, std::vector<std::string>({"/m/model.tqs", "", "", ""}));
    // The pairs are compared in order. A missing table or tokenizer is still named with an empty
    // value, while the vision tower variable is left out entirely until a path exists.
    EXPECT_EQ(spec.env, Env({{"BRASSLING_CHECKPOINT", "/m/model.tqs"},
                             {"BRASSLING_NGRAM_TABLE", ""},
                             {"BRASSLING_TOKENIZER", ""},
                             {"BRASSLING_API_PORT", "8010"},
                             {"BRASSLING_CTX", "8192"}}));
    EXPECT_EQ(spec.health_path, "/health");

    model.resolved_paths["lookup_table"] = "/m/ngram.bin";
    // The tokenizer is resolved to a file, but the launch passes its parent directory:
    // "/m/tok/tokenizer.json" becomes "/m/tok" in both the paths and the environment.
    model.resolved_paths["tokenizer"] = "/m/tok/tokenizer.json";
    model.resolved_paths["vision_tower"] = "/m/vision.tqs";
    spec = brassling_launch_spec(model, 262144, 8010);
    EXPECT_EQ(spec.extra_paths, std::vector<std::string>({"/m/model.tqs", "/m/ngram.bin", "/m/tok", "/m/vision.tqs"}));
    EXPECT_EQ(spec.env, Env({{"BRASSLING_CHECKPOINT", "/m/model.tqs"},
                             {"BRASSLING_NGRAM_TABLE", "/m/ngram.bin"},
                             {"BRASSLING_TOKENIZER", "/m/tok"},
                             {"BRASSLING_VISION_TOWER", "/m/vision.tqs"},
                             {"BRASSLING_API_PORT", "8010"},
                             {"BRASSLING_CTX", "262144"}}));
}

TEST(BrasslingContext, OnlyAPositiveIntegerIsKept) {
    // Anything other than a positive integer falls back to 262144. That covers zero, negatives,
    // fractions, null and the string "8192", which is not converted to a number.
    for (const auto& [given, want] : std::vector<std::pair<json, int64_t>>{
             {8192, 8192}, {0, 262144}, {-5, 262144}, {8192.5, 262144}, {"8192", 262144}, {nullptr, 262144}}) {
        models::RecipeOptions options("brassling", {{"ctx_size", given}});
        EXPECT_EQ(brassling_ctx_size(options), want) << given.dump();
        // Validation writes the effective size back into the options, so later readers see 262144
        // instead of the rejected value.
        brassling_backend_ops().validate_load_options({}, options);
        EXPECT_EQ(options.get("ctx_size"), json(want)) << given.dump();
    }
    ModelInfo model;
    model.max_context_window = 4096;
    // The refresh replaces a window the model already had, here 4096, with the backend's own
    // 262144.
    brassling_backend_ops().refresh_model_info(model, {});
    EXPECT_EQ(model.max_context_window, 262144);
}

TEST(BrasslingKernel, PropertiesDecideBetweenNoProblemAndTheTwoFailures) {
    // With simd_count 4 and ctl_stack_size 100 the expected cwsr_size is 100 + (4 / 2) * 479232 =
    // 958564.
    const std::string ok_tail = " simd_count 4 ctl_stack_size 100 cwsr_size " + std::to_string(100 + 2 * 479232);
    struct Case {
        std::string properties;
        std::string id;  // empty: no problem
    };
    // The capability test looks at one bit, 134217728 (0x08000000), so 134217729 passes too. The
    // halving is integer division: simd_count 5 gives 2, the same size as 4. A size off by one
    // fails. With simd_count absent the sum would be 100 + 0 = 100 and match, yet it is still
    // reported as a failure. When a key is repeated, the later value counts.
    for (const Case& c : std::vector<Case>{
             {"capability 134217728" + ok_tail, ""},
             {"capability 134217729 simd_count 5 ctl_stack_size 100 cwsr_size " + std::to_string(100 + 2 * 479232), ""},
             {"capability 134217728 simd_count 4 ctl_stack_size 100 cwsr_size " + std::to_string(101 + 2 * 479232),
              "kernel_cwsr"},
             {"capability 0" + ok_tail, "kernel_svm"},
             {"capability 134217728 ctl_stack_size 100 cwsr_size 100", "kernel_cwsr"},
             {"capability 134217728 simd_count x" + ok_tail, "kernel_cwsr"},  // parsing stops at the bad pair
             {"", "kernel_svm"},
             {"capability 1 capability 134217728" + ok_tail, ""},
         }) {
        // A result that tests false means no problem was found, which the table writes as an empty
        // id.
        const auto problem = brassling_kernel_problem(c.properties);
        EXPECT_EQ(problem ? problem->id : "", c.id) << c.properties;
    }
    // The size properties are missing here as well, but the capability bit is checked first, so
    // its failure is the one reported.
    const auto svm = brassling_kernel_problem("capability 0");
    ASSERT_TRUE(svm);
    EXPECT_EQ(svm->message, "capability & 0x08000000 is 0");
    EXPECT_EQ(svm->fix_steps,
              std::vector<std::string>({"Install Linux 6.18.4 or newer, built with CONFIG_HSA_CORVANE_SVM"}));
    // The bit is set and the size properties are absent, which moves the failure on to the second
    // check.
    const auto cwsr = brassling_kernel_problem("capability 134217728");
    ASSERT_TRUE(cwsr);
    EXPECT_EQ(cwsr->message, "cwsr_size is not ctl_stack_size + (simd_count / 2) * 479232");
    EXPECT_EQ(cwsr->fix_steps, std::vector<std::string>({"Install Linux 6.18.4 or newer"}));
    // Parsing ends at the first value that is not a number: "c x" is dropped, and so is the
    // well-formed "d 4" behind it, while the pairs already read are kept.
    EXPECT_EQ(parse_kfd_properties("a 1 b 2 c x d 4"), (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
}

// A model without a lookup table, tokenizer or vision tower: their empty paths
// are never mounted, and each --env name carries its value in the client's
// environment.
TEST(BrasslingServer, LoadsInAContainerConfiguredThroughItsEnvironment) {
    testing::InstallHost install;
    install.configure({});
    testing::FakeHost host = testing::passing_podman_host();
    testing::ScopedContainerHost scope(host);
    testing::ContainerEngine engine;
    testing::ScopedTempDir models;
    const fs::path checkpoint = models / "model.tqs";
    // The file has to exist on disk, because load refuses a checkpoint path that does not, as the
    // end of this test shows.
    testing::write_file(checkpoint, "TQS");

    BrasslingServer server("warning", nullptr, nullptr);
    ModelInfo model{.name = "b"};
    model.checkpoints["main"] = "o/r:model.tqs";
    model.resolved_paths["main"] = checkpoint.string();
    server.load("b", model, models::RecipeOptions("brassling", {{"ctx_size", 4096}}), false);
    ASSERT_TRUE(server.is_alive());
    // The port is known only after the load, so the expected environment below is built from it.
    const std::string port = std::to_string(server.port());

    const auto records = engine.invocations();
    // Fatal, because the lines below index the first record. One load must make exactly one engine
    // call.
    ASSERT_EQ(records.size(), 1u);
    const auto run = records[0]["argv"].get<std::vector<std::string>>();
    // The checkpoint accounts for the single mount.
    EXPECT_EQ(std::count(run.begin(), run.end(), "--mount"), 1) << records[0].dump();
    EXPECT_EQ(run.back(), container_image_reference("brassling", "tessar")) << "no command after the image";
    EXPECT_EQ(records[0]["env"], json({{"BRASSLING_CHECKPOINT", checkpoint.string()},
                                       {"BRASSLING_NGRAM_TABLE", ""},
                                       {"BRASSLING_TOKENIZER", ""},
                                       {"BRASSLING_API_PORT", port},
                                       {"BRASSLING_CTX", "4096"}}));
    EXPECT_EQ(server.chat_completion({{"messages", json::array()}}, CallRecord::none())["path"],
              "/v1/chat/completions");
    server.unload();

    // The same server is loaded again with a path that was never written. The message is built
    // from the model name and its checkpoint reference, not from the resolved path, so the user
    // sees what was asked for.
    model.resolved_paths["main"] = (models / "gone.tqs").string();
    try {
        server.load("b", model, {}, false);
        // Reached only if load did not throw; it records a failure and returns from the test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "brassling: TQS checkpoint not found for model 'b' (checkpoint: o/r:model.tqs)");
    }
}

}  // namespace
}  // namespace nimbo::backends
