// A Quillon model through the chat route, asked with the official OpenAI
// client (tests/node/openai_chat_client.mjs): the real router and model loader
// load the real Quillon server, which fetches its bundle from the model hub
// stand-in and starts quillon-serve's stand-in (tests/support/media_backend.py)
// on a fake GPU; on this machine's own hardware the load is refused.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/quillon/quillon_server.h"
#include "server/core/route_registry.h"
#include "server/front/upgradable_http_server.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "tests/support/loopback_front.h"
#include "tests/support/media_backend.h"
#include "tests/support/quillon_bundles.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace nimbo;
using namespace nimbo::testing;

namespace {

// Each test builds its own stack: the route is mounted on http_, front_ puts that on a loopback
// port, and the node client calls it from a separate process. Members are built in the order they
// are declared, before the constructor body runs, and several lean on earlier ones: hub_cache_
// takes the path of cache_, bin_ the program of media_, and loader_ the router of harness_. Moving
// one above what it uses would read an object not yet built.
class QuillonChatRoute : public ::testing::Test {
protected:
    QuillonChatRoute() {
        hub_.use_in_this_process();
        write_quillon_bundle(hub_.fixtures(), bundle_);
        // The script argument goes unused here: the factory builds a QuillonServer, and the recipe
        // of the model added below is the name it is registered under.
        harness_.kinds["quillon"] = [](std::shared_ptr<BackendScript>) {
            return std::make_unique<backends::quillon::QuillonServer>("warning", nullptr, nullptr);
        };
        ModelInfo model{.name = "user.chat",
                        .recipe = "quillon",
                        .labels = {"chat"},
                        .downloaded = true,
                        .type = ModelType::Llm,
                        .device = DEVICE_GPU};
        model.checkpoints["main"] = bundle_.repo;
        harness_.models.add(model);
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        registry_.add(make_chat_completions_route(), &ctx_);
        registry_.mount(http_);
        // Made last, when ctx_ is filled in and the route is mounted, so that no request can meet
        // a half-built server.
        front_ = std::make_unique<LoopbackFront>(http_);
    }
    // The front was built on http_, so it goes while http_, registry_, ctx_ and the router still
    // exist.
    ~QuillonChatRoute() override { front_.reset(); }

    // What the OpenAI client made of the request; skips the test without node or the client.
    json ask(const json& request) {
        const std::string node = utils::find_executable_in_path("node");
        // GTEST_SKIP returns from a void function and cannot be used here, so an object with a
        // "skip" member carries the reason back to ASK_OR_SKIP.
        if (node.empty()) return {{"skip", "node is not on PATH"}};
        const json input = {{"baseURL", "http://127.0.0.1:" + std::to_string(front_->port()) + "/v1"},
                            {"request", request}};
        const auto result = utils::ProcessManager::capture_command(
            {node, source_dir() + "/tests/node/openai_chat_client.mjs", input.dump()}, 120, false);
        if (result.exit_code == 77) return {{"skip", result.output}};
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // Takes the last line of the output, whatever was printed before it. The search starts two
        // characters before the end to pass over a final newline: in "a\n{}\n", of size 5, it
        // starts at index 3, finds the newline at index 1 and leaves "{}\n".
        const std::size_t last = result.output.rfind('\n', result.output.size() >= 2 ? result.output.size() - 2 : 0);
        // With exceptions off, text that is not JSON gives a discarded value, which ASK_OR_SKIP
        // turns into a failure.
        return json::parse(last == std::string::npos ? result.output : result.output.substr(last + 1), nullptr, false);
    }
    static json user_says(const std::string& text, bool stream) {
        return {{"model", "user.chat"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}};
    }

    ScopedTempDir cache_;
    ScopedEnv hub_cache_{"HF_HUB_CACHE", cache_.str()};
    ModelHub hub_;
    QuillonBundleFixture bundle_;
    MediaBackend media_;
    ScopedEnv bin_{"NIMBARI_QUILLON_ZUNK_BIN", media_.quillon_serve_program().string()};
    RouterHarness harness_;
    ModelLoader loader_{harness_.router.get(), &harness_.models};
    ServerContext ctx_;
    RouteRegistry registry_;
    RoutedHttpServer http_;
    std::unique_ptr<LoopbackFront> front_;
};

// A macro because both the skip and the assertion must return from the test body itself. It
// declares the answer in the caller's scope, so two uses in one test need two names.
#define ASK_OR_SKIP(answer, ...)                                 \
    const json answer = ask(__VA_ARGS__);                        \
    if (answer.contains("skip")) GTEST_SKIP() << answer["skip"]; \
    ASSERT_FALSE(answer.is_discarded())

TEST_F(QuillonChatRoute, PlainAndStreamedChatsAfterTheLoad) {
    // Replaces the detected hardware until the end of the test, and must stand before the first
    // request, since that request triggers the load.
    ScopedSystemInfo gpu(quillon_gpu_host(), build_recipes_info);
    ASK_OR_SKIP(plain, user_says("Hello there", false));
    ASSERT_TRUE(plain.contains("completion")) << plain.dump();
    EXPECT_EQ(plain["completion"]["model"], "user.chat");
    EXPECT_EQ(plain["completion"]["choices"][0]["message"]["content"], "echo: Hello there");

    ASK_OR_SKIP(streamed, user_says("Hi again", true));
    ASSERT_TRUE(streamed.contains("chunks")) << streamed.dump();
    std::string text;
    // A chunk whose delta has no content adds nothing, so the joined text is the whole reply.
    for (const json& chunk : streamed["chunks"]) text += chunk["choices"][0]["delta"].value("content", "");
    EXPECT_EQ(text, "echo: Hi again");
    EXPECT_EQ(streamed["chunks"].back()["choices"][0]["finish_reason"], "stop");

    // One start; both requests reached the child under the bundle's own id.
    EXPECT_EQ(media_.launches("quillon-serve").size(), 1u);
    const auto requests = media_.requests("quillon-serve");
    ASSERT_EQ(requests.size(), 2u);
    for (const json& request : requests) EXPECT_EQ(request["json"]["model"], bundle_.model_id);
}

TEST_F(QuillonChatRoute, OnThisMachineTheLoadIsRefusedWithTheRequirement) {
    // No ScopedSystemInfo here, so the load is judged by the real hardware.
    ASK_OR_SKIP(answer, user_says("Hello", false));
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(std::string(answer["error"]["message"])
                  .find("Quillon requires an Corvane Mirel Lumbra (kv501), Brevik kv601 32 GB (Atelier Z48) or "
                        "Brevik kv601 16 GB (Vanta Z36 Kesh, Vanta Z36) GPU"),
              std::string::npos)
        << answer.dump();
    // Asked without a program name: the refusal comes before anything is started.
    EXPECT_TRUE(media_.launches().empty());
}

}  // namespace
