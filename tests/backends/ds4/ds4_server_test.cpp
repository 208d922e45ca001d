// The DS4 backend: its memory plan, launch, chat rewrite and estimate, and a
// load that runs its container through the container engine stand-in.

#include "server/backends/ds4/ds4_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/container_engine.h"
#include "tests/support/event_sink.h"
#include "tests/support/fake_container_host.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(Ds4ServerRegistry, TheRecipeMakesThisServerWithItsPolicyAndInstallParameters) {
    const auto made = create_server_for_recipe("ds4", {});
    // The factory returns the base type, so the cast shows which class was really made. The next
    // checks compare addresses: the registry must hand out the backend's own policy and parameter
    // objects, not equal copies.
    EXPECT_NE(dynamic_cast<Ds4Server*>(made.get()), nullptr);
    EXPECT_EQ(made->name(), "ds4-server");
    EXPECT_EQ(&get_backend_ops("ds4"), &ds4_backend_ops());
    EXPECT_EQ(find_install_params("ds4"), &ds4_install_params());
}

TEST(Ds4MemoryPlan, FitsWithSixteenGibToSpareElseStreamsWithShares) {
    // The model fits when its files plus a 16 GiB reserve are within memory: 48 + 16 = 64 still
    // fits in 64, 48.5 + 16 does not. Files of size 0 count as unknown and stream. Memory of zero
    // or less gives no figure to take shares from, so every size stays 0.
    struct Case {
        double memory, files;
        bool fits;
        int experts, cache, reserve;
    };
    for (const Case& c : std::vector<Case>{{0, 48, false, 0, 0, 0},
                                           {-1, 48, false, 0, 0, 0},
                                           {64, 48, true, 0, 0, 16},
                                           {64, 48.5, false, 25, 12, 38},
                                           {64, 60, false, 25, 12, 38},
                                           {64, 0, false, 25, 12, 38},
                                           {31.9, 1, true, 0, 0, 16}}) {
        const Ds4MemoryPlan plan = plan_ds4_memory(c.memory, c.files);
        EXPECT_EQ(plan.fits_in_memory, c.fits) << c.memory << " " << c.files;
        EXPECT_EQ(plan.cache_experts_gb, c.experts) << c.memory << " " << c.files;
        EXPECT_EQ(plan.model_cache_gb, c.cache) << c.memory << " " << c.files;
        EXPECT_EQ(plan.free_reserve_gb, c.reserve) << c.memory << " " << c.files;
    }
}

TEST(Ds4Launch, ArgumentsEnvironmentAndPathsFollowThePlan) {
    const Args head = {"-m", "/m/model.gguf", "--host", "0.0.0.0", "--port", "8123"};
    struct Case {
        const char* name;
        Ds4MemoryPlan plan;
        int64_t ctx;
        Args tail;
        Args paths;
        Env env;
    };
    // A context size of 0 or -3 leaves out "-c", and 4096 writes it. The cache sizes travel by two
    // routes: the 25 for experts is a flag, while the 12 and 38 go through the environment. When
    // they are 0, as in the first case, neither the flag nor the variables appear.
    const std::vector<Case> cases = {
        {"no integrated GPU: streaming without caches, the draft ignored",
         plan_ds4_memory(0, 0),
         0,
         {"--prefill-chunk", "2048", "--ssd-streaming"},
         {"/m/model.gguf"},
         {}},
        {"fits: the draft rides along and is given to the container",
         plan_ds4_memory(64, 48),
         -3,
         {"--prefill-chunk", "2048", "--dspark", "--mtp-model", "/m/draft.gguf"},
         {"/m/model.gguf", "/m/draft.gguf"},
         {}},
        {"streams with caches sized from memory",
         plan_ds4_memory(64, 60),
         4096,
         {"-c", "4096", "--prefill-chunk", "2048", "--ssd-streaming", "--ssd-streaming-cache-experts", "25GB"},
         {"/m/model.gguf"},
         {{"DS4_TESSAR_STREAM_MODEL_CACHE_GB", "12"}, {"DS4_TESSAR_STREAM_FREE_RESERVE_GB", "38"}}},
    };
    for (const Case& c : cases) {
        // Every case passes the same draft, so the plan alone decides whether it shows up in the
        // arguments and in the paths to mount.
        const BackendLaunchSpec spec = ds4_launch_spec({.model_path = "/m/model.gguf",
                                                        .draft_path = "/m/draft.gguf",
                                                        .plan = c.plan,
                                                        .ctx_size = c.ctx,
                                                        .custom_args = "",
                                                        .port = 8123});
        Args want = head;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(spec.executable, "ds4-server") << c.name;
        EXPECT_EQ(spec.args, want) << c.name;
        EXPECT_EQ(spec.extra_paths, c.paths) << c.name;
        EXPECT_EQ(spec.env, c.env) << c.name;
        EXPECT_EQ(spec.port, 8123) << c.name;
        EXPECT_EQ(spec.health_path, "/v1/models") << c.name;
    }
}

TEST(Ds4Launch, CustomArgumentsAreAppendedUnlessReserved) {
    Ds4LaunchInput input{.model_path = "/m/a.gguf", .plan = plan_ds4_memory(0, 0), .port = 9};
    input.custom_args = "--threads 4 --note \"two words\"";
    const Args args = ds4_launch_spec(input).args;
    // The text is split as a shell would do it, so the quoted "two words" arrives as one argument
    // without its quotes. Custom arguments come last, after those of the plan.
    EXPECT_EQ(Args(args.end() - 4, args.end()), Args({"--threads", "4", "--note", "two words"}));

    // The launch sets --port itself and publishes that same port, so a second value would leave
    // the server listening where nobody connects.
    input.custom_args = "--port 9000";
    try {
        ds4_launch_spec(input);
        // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
        FAIL() << "a reserved flag passed";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid custom ds4-server arguments:\n", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("--port"), std::string::npos) << e.what();
    }
}

TEST(Ds4Chat, OnlyTheFirstNoThinkPrefixOfUserTextIsCut) {
    const auto user = [](const json& content) { return json{{"role", "user"}, {"content", content}}; };
    // Content given as an array of parts is left alone, even if its text starts with the prefix;
    // the rewrite handles plain string content.
    const json parts = json::array({{{"type", "text"}, {"text", "/no_think\nhi"}}});
    // The newline belongs to the prefix: "/no_think\n" becomes empty, but "/no_think hi" stays
    // whole. Of two prefixes in a row one is cut. System messages and entries that are not objects
    // pass through unchanged.
    const json request = {{"model", "m"},
                          {"messages",
                           {user("/no_think\n"),
                            user("/no_think\n/no_think\nhi"),
                            user("/no_think hi"),
                            {{"role", "system"}, {"content", "/no_think\nsys"}},
                            user(parts),
                            "not a message"}}};
    const json out = strip_no_think_prefix(request);
    EXPECT_EQ(out["messages"][0]["content"], "");
    EXPECT_EQ(out["messages"][1]["content"], "/no_think\nhi");
    EXPECT_EQ(out["messages"][2]["content"], "/no_think hi");
    EXPECT_EQ(out["messages"][3]["content"], "/no_think\nsys");
    EXPECT_EQ(out["messages"][4]["content"], parts);
    EXPECT_EQ(out["messages"][5], "not a message");
    // Requests of an unexpected shape are returned as they came, so refusing them is left to
    // whoever reads them next.
    EXPECT_EQ(strip_no_think_prefix(json::array({1})), json::array({1}));
    EXPECT_EQ(strip_no_think_prefix({{"messages", "text"}}), json({{"messages", "text"}}));
}

TEST(Ds4Ops, EstimateLeavesTheCacheWhatTheReserveAndWeightsDoNot) {
    testing::ScopedTempDir dir;
    ModelInfo model;
    EXPECT_EQ(Ds4Ops::estimate_with_memory(model, 70, 0), std::nullopt);  // no memory figure, no minimum
    model.min_resident_gb = 20;
    // Without a memory figure there is no reserve to subtract, and the minimum alone counts: 70 -
    // 20 = 50.
    EXPECT_EQ(Ds4Ops::estimate_with_memory(model, 70, 0), 50);
    // No path is resolved yet, so the file size counts as 0 and the plan streams. That takes its
    // reserve of 38 and the minimum of 20 off the 70 and leaves 12.
    EXPECT_EQ(Ds4Ops::estimate_with_memory(model, 70, 64), 70 - 38 - 20);  // files unreadable: streaming
    // 1 GiB of files (sparse) fits in 64 GiB: the reserve is 16 and the weights are the files.
    const fs::path file = dir / "model.gguf";
    // resize_file needs an existing file, so an empty one is written first and then stretched to
    // 2^30 bytes.
    testing::write_file(file, "");
    fs::resize_file(file, 1ULL << 30);
    model.resolved_paths["main"] = file.string();
    EXPECT_DOUBLE_EQ(ds4_model_files_gb(model), 1.0);
    // Once the files can be measured, their 1 GiB replaces the minimum of 20 as the weights: 70 -
    // 16 - 1 = 53.
    EXPECT_EQ(Ds4Ops::estimate_with_memory(model, 70, 64), 70 - 16 - 1);
}

TEST(Ds4ModelPath, AnAbsoluteCheckpointReachesTheContainerOnlyFromTheModelStores) {
    testing::ScopedTempDir dir;
    const fs::path cache = dir / "cache";
    const fs::path extra = dir / "extra";
    const fs::path elsewhere = dir / "elsewhere";
    // The same file exists in all three folders, so a refusal below comes from where the file lies
    // and not from its absence.
    for (const fs::path& folder : {cache, extra, elsewhere}) testing::write_file(folder / "m.gguf", "GGUF");
    const std::vector<std::string> roots = {cache.string(), extra.string()};
    ModelInfo model;
    model.resolved_paths["main"] = (cache / "m.gguf").string();
    EXPECT_EQ(ds4_model_path("x", model, roots), (cache / "m.gguf").string());

    // The resolved path names a file that is not there, which makes the lookup fall back to the
    // checkpoint. The checkpoint is an absolute path and has to lie under one of the roots.
    model.resolved_paths["main"] = (cache / "gone.gguf").string();
    model.checkpoints["main"] = (extra / "m.gguf").string();
    EXPECT_EQ(ds4_model_path("x", model, roots), (extra / "m.gguf").string());

    // The second path starts with the cache root as text but leaves it through "..", so comparing
    // prefixes is not enough; the path has to be normalised before it is matched with the roots.
    for (const std::string& outside : {(elsewhere / "m.gguf").string(), (cache / ".." / "elsewhere/m.gguf").string()}) {
        model.checkpoints["main"] = outside;
        try {
            ds4_model_path("x", model, roots);
            FAIL() << outside << " was given to the container";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("outside the model cache and the extra models directory"),
                      std::string::npos)
                << e.what();
        }
    }
    // A repository name is no local path, so the root check does not apply, and the error names
    // both the model and its checkpoint.
    model.checkpoints["main"] = "org/repo:Q4";
    try {
        ds4_model_path("x", model, roots);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ds4: no local GGUF found for model 'x' (checkpoint: org/repo:Q4)");
    }
}

// The load on a container host whose checks pass: the image is pulled through
// the manager, and the engine's client runs the stand-in engine in its place.
TEST(Ds4Server, LoadsInAContainerOnLoopbackAndAnswersWithoutTheNoThinkPrefix) {
    testing::InstallHost install;
    install.configure({});
    testing::FakeHost host = testing::passing_podman_host();
    testing::ScopedContainerHost scope(host);
    testing::ContainerEngine engine({"--health-path", "/v1/models"});
    // Placed in a repository folder of the hub cache, so that the mount expected below is that
    // folder and not the single file.
    const fs::path model_file = utils::utf8_to_path(utils::get_hf_cache_dir()) / "models--o--r" / "m.gguf";
    testing::write_file(model_file, "GGUF");

    Ds4Server server("warning", nullptr, nullptr);
    ModelInfo model{.name = "ds4-m"};
    model.checkpoints["main"] = "o/r:m.gguf";
    model.resolved_paths["main"] = model_file.string();
    server.load("ds4-m", model, models::RecipeOptions("ds4", {{"ctx_size", 2048}, {"ds4_args", "--verbose"}}), false);
    ASSERT_TRUE(server.is_alive());
    const std::string port = std::to_string(server.port());

    const auto runs = engine.calls("run");
    ASSERT_EQ(runs.size(), 1u);
    const Args& run = runs[0];
    // Returns the word after the first occurrence of a flag, or an empty string if the flag is
    // absent or stands last. Both make the comparisons below fail without reading past the end.
    const auto at = [&](const std::string& flag) {
        const auto it = std::find(run.begin(), run.end(), flag);
        return it == run.end() || it + 1 == run.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("--publish"), "127.0.0.1:" + port + ":" + port);
    EXPECT_EQ(at("--mount"), "type=bind,source=" + model_file.parent_path().string() +
                                 ",target=" + model_file.parent_path().string() + ",readonly");
    // The image reference divides the line: engine options stand before it, the command run in the
    // container after it. The assertion is needed because the next check starts at the word after
    // it.
    const auto image = std::find(run.begin(), run.end(), container_image_reference("ds4", "tessar"));
    ASSERT_NE(image, run.end());
    // The context size and the custom argument come from the recipe options. Streaming without
    // cache sizes is the form the plan takes when it has no memory figure.
    EXPECT_EQ(Args(image + 1, run.end()),
              Args({"ds4-server", "-m", model_file.string(), "--host", "0.0.0.0", "--port", port, "-c", "2048",
                    "--prefill-chunk", "2048", "--ssd-streaming", "--verbose"}));
    bool pulled = false;
    for (const std::string& command : host.commands) pulled |= command.find("[pull]") != std::string::npos;
    EXPECT_TRUE(pulled);

    const json user = {{"role", "user"}, {"content", "/no_think\nhello"}};
    const json reply = server.chat_completion({{"model", "ds4-m"}, {"messages", {user}}}, CallRecord::none());
    EXPECT_EQ(reply["path"], "/v1/chat/completions") << reply.dump();
    EXPECT_EQ(reply["request"]["messages"][0]["content"], "hello") << reply.dump();
    // A streamed chat loses the prefix too; the child's first event echoes what it got.
    testing::EventSink events;
    const json streamed = {{"messages", {user}}, {"stream", true}, {"script", {{"echo", true}}}};
    server.forward_streaming_request("/v1/chat/completions", streamed.dump(), events.sink, true, 0,
                                     nimbo::CallRecord{});
    EXPECT_NE(events.written.find(R"("content":"hello")"), std::string::npos) << events.written;
    EXPECT_EQ(events.written.find("no_think"), std::string::npos) << events.written;
    // The prompt of a plain completion keeps the prefix, since the rewrite covers chat messages
    // alone.
    EXPECT_EQ(server.completion({{"prompt", "/no_think\nx"}}, CallRecord::none())["request"]["prompt"], "/no_think\nx");
    EXPECT_EQ(server.responses({{"input", "x"}}, CallRecord::none())["path"], "/v1/responses");

    server.unload();
    EXPECT_FALSE(server.is_alive());
}

}  // namespace
}  // namespace nimbo::backends
