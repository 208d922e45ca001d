// The TalvorAI backend on its stand-in, which serves the model directory's
// GGUF file with the real llama-server, so its chats carry real tokens.

#include "server/backends/talvorai_llm/talvorai_llm_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/llama_tools.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(TalvorAiModels, TheModelDirectoryIsTheOneHoldingGenaiConfig) {
    ScopedTempDir repo;
    const fs::path snapshot = repo.path() / "snapshots" / "abc";
    fs::create_directories(snapshot / "genai_config.json");  // a directory of that name does not count
    EXPECT_EQ(resolve_talvorai_model_dir(repo.path().string()), "");
    const BackendOps& ops = get_backend_ops("talvorai-llm");
    EXPECT_EQ(&ops, &talvorai_llm_backend_ops());
    const CheckpointPathRequest request{.repo_cache_dir = repo.path().string(), .role = "main"};
    // The two lookups differ when nothing is found: the backend operation falls back to the
    // repository directory it was given, while the direct call above reports no directory.
    EXPECT_EQ(ops.resolve_checkpoint_path(ModelInfo{}, request), repo.path().string());

    // The real file sits one level below the directory of the same name, so the search has to pass
    // over that directory and keep descending to reach snapshots/abc/onnx.
    testing::write_file(snapshot / "onnx" / "genai_config.json", "{}");
    EXPECT_EQ(resolve_talvorai_model_dir(repo.path().string()), (snapshot / "onnx").string());
    EXPECT_EQ(ops.resolve_checkpoint_path(ModelInfo{}, request), (snapshot / "onnx").string());
    EXPECT_EQ(ops.resolve_model_file(repo.path().string()), (snapshot / "onnx").string());
    EXPECT_EQ(resolve_talvorai_model_dir((repo.path() / "missing").string()), "");

    const BackendInstallParams* params = find_install_params("talvorai-llm");
    // Compared by address, so the registry must hand out the backend's own object. The fatal
    // assertion also keeps a null pointer from being dereferenced below.
    ASSERT_EQ(params, &talvorai_llm_install_params());
    EXPECT_EQ(params->executable, "talvorai-server");
    const ReleaseAsset asset = params->asset("npu", "v1", "");
    EXPECT_EQ(asset.repository, "nimbari/talvorai-server");
    EXPECT_EQ(asset.asset_name, "talvorai-server-linux-x64.zip");
}

class TalvorAiLlmServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but gtest still calls TearDown, which therefore
        // must work when the override was never set.
        if (const std::string why = testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
        utils::set_cache_dir_override(cache_.path().string());
        fs::create_directories(model_dir());
        testing::write_tiny_llama_gguf((model_dir() / "tiny.gguf").string());
        testing::write_file(model_dir() / "genai_config.json", R"({"model": {"type": "llama"}})");
        // The "main" path names the directory, not the GGUF inside it, and the load passes it on
        // unchanged as the value of -m.
        model_.resolved_paths["main"] = model_dir().string();
    }
    void TearDown() override { utils::set_cache_dir_override(""); }

    fs::path model_dir() const { return cache_.path() / "repo" / "onnx"; }

    std::unique_ptr<WrappedServer> make(const std::string& level) {
        return create_server_for_recipe("talvorai-llm", {.log_level = level});
    }

    // Declared first and so destroyed last, after the environment and configuration overrides
    // below have been undone.
    ScopedTempDir cache_;
    ScopedEnv bin_{"NIMBARI_TALVORAI_NPU_BIN", testing::talvorai_server_stand_in().string()};
    testing::ScopedConfig config_{testing::ScopedConfig::defaults_with()};
    ModelInfo model_{.name = "user.TinyTalvor", .recipe = "talvorai-llm"};
};

TEST_F(TalvorAiLlmServerTest, ChatsCarryTheChildsTokensAndItsContextErrors) {
    auto server = make("trace");
    EXPECT_EQ(server->name(), "TalvorAI-Server");
    // The context size is given as the floating-point 256.0 and must still reach the command line
    // as "256".
    server->load(model_.name, model_, models::RecipeOptions("talvorai-llm", {{"ctx_size", 256.0}}), true);
    const std::vector<std::string> argv = server->process_info().launch_command;
    const std::vector<std::string> expected = {
        "-m", model_dir().string(), "--port", std::to_string(server->port()), "--ctx-size", "256"};
    // Only the last six arguments are compared, which leaves the program in front out of it. It
    // also shows that "trace" appends no verbose flag.
    EXPECT_EQ(std::vector<std::string>(argv.end() - expected.size(), argv.end()), expected);

    const json chat = server->chat_completion(
        {{"model", "user.TinyTalvor"}, {"max_tokens", 4}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
        CallRecord::none());
    ASSERT_TRUE(chat.contains("choices")) << chat.dump();
    EXPECT_GT(chat["usage"]["completion_tokens"].get<int>(), 0);
    const json text = server->completion({{"prompt", "one two"}, {"max_tokens", 3}}, CallRecord::none());
    ASSERT_TRUE(text.contains("choices")) << text.dump();

    std::string long_prompt;
    // 400 words against a context of 256 tokens, so the request cannot fit and the child has to
    // refuse it.
    for (int i = 0; i < 400; ++i) long_prompt += "word ";
    const json refused = server->chat_completion(
        {{"max_tokens", 4}, {"messages", {{{"role", "user"}, {"content", long_prompt}}}}}, CallRecord::none());
    // The refusal comes back as a JSON reply with an error object, not as an exception, so callers
    // must look for "error" before reading "choices".
    EXPECT_EQ(refused["error"]["type"], "invalid_request_error") << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "context_length_exceeded");
    EXPECT_EQ(refused["error"]["status_code"], 400);
    server->unload();

    // Only an exact "debug" turns on the child's verbose output.
    auto debug = make("debug");
    debug->load(model_.name, model_, models::RecipeOptions("talvorai-llm", {{"ctx_size", 256}}), true);
    EXPECT_EQ(debug->process_info().launch_command.back(), "--verbose");
}

TEST_F(TalvorAiLlmServerTest, LoadRefusesABadContextSizeAndAMissingModelPath) {
    auto server = make("info");
    // Saved options take a text as "auto"; one set directly reaches the load.
    models::RecipeOptions text_size("talvorai-llm", json::object());
    text_size.set("ctx_size", "big");
    try {
        // The wrong type is noticed only when the load reads the value. The text expected below is
        // nlohmann's own type error, which is not a std::runtime_error, hence the wider catch.
        server->load(model_.name, model_, text_size, true);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
    }
    ModelInfo pathless = model_;
    // Without a "main" entry the load has no path to report, so its message ends right after the
    // colon.
    pathless.resolved_paths.clear();
    try {
        server->load(pathless.name, pathless, models::RecipeOptions("talvorai-llm", {{"ctx_size", 256}}), true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model path does not exist: ");
    }
    // Both failed loads used the same server object, and neither may leave a child running.
    EXPECT_FALSE(server->is_alive());
}

}  // namespace
}  // namespace nimbo::backends
