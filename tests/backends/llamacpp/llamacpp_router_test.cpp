// A tiny llama model loaded through the Router and the backend registry onto
// the real llama-server: the context sized automatically, chat plain and
// streamed, and a stream to a child that died while idle served after the
// router's reload.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/gguf/gguf_reader.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/stream_script.h"

namespace nimbo {
namespace {

using json = nlohmann::json;

// A model manager that knows one model held in memory, so the router can be tested without a model
// catalogue. Names resolve to themselves and there are no aliases.
class OneModel : public ModelManager {
public:
    explicit OneModel(ModelInfo model) : model_(std::move(model)) {}
    bool model_exists(const std::string& name) const override { return name == model_.name; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override {
        // An unknown name throws instead of returning an empty ModelInfo, so a wrong name in a
        // test fails loudly.
        if (name != model_.name) throw std::runtime_error("Model not found: " + name);
        return model_;
    }

private:
    ModelInfo model_;
};

// Builds a router with one loaded model for each test. The loaded child belongs to that test, so
// killing it in one cannot affect another.
class LlamaCppThroughRouter : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp and the test body is not run, but TearDown still is; its
        // reset of an empty router_ then does nothing.
        if (const std::string why = testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
        const std::string path = (dir_.path() / "tiny.gguf").string();
        testing::write_tiny_llama_gguf(path);
        ModelInfo tiny;
        tiny.name = "tiny";
        tiny.recipe = "llamacpp";
        tiny.checkpoints["main"] = path;
        tiny.resolved_paths["main"] = path;
        tiny.type = ModelType::Llm;
        tiny.device = DEVICE_CPU;
        ASSERT_TRUE(backends::llamacpp::read_gguf_metadata(tiny.gguf, path));
        // The context length read from the file becomes the upper bound for the automatic sizing
        // requested below with ctx_size -1.
        tiny.max_context_window = tiny.gguf.context_length;
        json settings = shipped_defaults();
        // merge_patch replaces these two keys and leaves the other shipped defaults as they are.
        settings.merge_patch({{"max_loaded_models", -1}, {"auto_evict", false}});
        config_.emplace(settings);
        // The global instance points into config_, so it must be cleared before config_ is
        // destroyed.
        RuntimeConfig::set_instance(&*config_);
        models_.emplace(tiny);
        // The sampler returns a constant, so the outcome does not depend on a reading of the
        // host's GPU memory.
        router_.emplace(*config_, *models_, nullptr, RouterOptions{.vram_sampler = [] { return -1.0; }});
        // ctx_size -1: the router sizes the context.
        router_->load_model(
            "tiny", tiny,
            models::RecipeOptions("llamacpp",
                                  {{"llamacpp_backend", "system"}, {"llamacpp_args", "-t 2"}, {"ctx_size", -1}}));
    }
    void TearDown() override {
        // The router goes first, while the configuration and the model manager it was given still
        // exist and the global instance is still set.
        router_.reset();
        RuntimeConfig::set_instance(nullptr);
    }

    static json chat_request(bool stream) {
        return {{"model", "tiny"},
                {"messages", {{{"role", "user"}, {"content", "Hello"}}}},
                {"max_completion_tokens", 3},
                {"stream", stream}};
    }
    // One streamed chat through the router; the bytes the client got.
    std::string stream_chat() {
        testing::RecordingSink client;
        const std::string body = chat_request(true).dump();
        // The router picks the server and calls the lambda with it. Both are given the same sink,
        // so whichever of them writes, the bytes end up in one record.
        router_->execute_streaming(body, client.sink, [&](WrappedServer& server) {
            server.forward_streaming_request("/v1/chat/completions", body, client.sink, true, 0, nimbo::CallRecord{});
        });
        return client.bytes;
    }

    // Members are destroyed in reverse order, so the directory with the model file outlives the
    // router. The environment variable is likewise set before SetUp loads the "system" backend.
    testing::ScopedTempDir dir_;
    testing::ScopedEnv bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", testing::llama_server_path()};
    std::optional<RuntimeConfig> config_;
    std::optional<OneModel> models_;
    std::optional<Router> router_;
};

TEST_F(LlamaCppThroughRouter, ChatsPlainAndStreamed) {
    EXPECT_EQ(router_->get_loaded_recipe_options("tiny").get("ctx_size"), 4096) << "the trained context bounds it";

    const json request = chat_request(false);
    const json answer = router_->execute(request, [&](WrappedServer& server) {
        // The cast to a reference throws std::bad_cast if the loaded server does not offer chat
        // completion, so no null check is needed.
        return dynamic_cast<ICompletionServer&>(server).chat_completion(request, CallRecord::none());
    });
    ASSERT_TRUE(answer.contains("choices")) << answer.dump();
    EXPECT_EQ(answer["model"], "tiny");

    const std::string bytes = stream_chat();
    EXPECT_NE(bytes.find("\"chat.completion.chunk\""), std::string::npos) << bytes;
    // Equal first and last positions rule out a second marker, but they are also equal when there
    // is none; the next check rules that out.
    EXPECT_EQ(bytes.find("data: [DONE]"), bytes.rfind("data: [DONE]")) << "one marker";
    EXPECT_NE(bytes.find("data: [DONE]"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("\"error\""), std::string::npos) << bytes;
}

TEST_F(LlamaCppThroughRouter, StreamToAChildThatDiedIdleIsServedAfterAReload) {
    const int32_t first_pid = router_->get_model_pid("tiny");
    // This must stop the test before the kill: a pid of 0 would signal the whole process group,
    // and -1 every process the user may signal.
    ASSERT_GT(first_pid, 0);
    ::kill(first_pid, SIGKILL);
    // The router is not told of the death. The request itself has to lead to the reload, and the
    // client must still get a complete stream.
    const std::string bytes = stream_chat();
    EXPECT_NE(bytes.find("\"chat.completion.chunk\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("data: [DONE]"), std::string::npos) << bytes;
    const int32_t second_pid = router_->get_model_pid("tiny");
    EXPECT_GT(second_pid, 0);
    // A different pid shows that a new child served the stream, not the first one.
    EXPECT_NE(second_pid, first_pid);
}

}  // namespace
}  // namespace nimbo
