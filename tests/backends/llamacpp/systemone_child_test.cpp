// LlamaCppServer's SystemOne flow over HTTP: no llama-server here answers
// /v1/systemone, so the scripted child stands in for it, started by the
// backend with llama-server's own command line.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/recipes/model_info.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

using nimbo::CallRecord;
using nimbo::ModelInfo;
using nimbo::backends::LlamaCppServer;
using nlohmann::json;

// Members are built before SetUp runs, so both environment variables are in place by the time a
// test loads anything: one names the scripted child as the binary, the other lets that child
// accept llama-server flags it does not know. A test then calls load(), optionally script_child(),
// and finally systemone().
class SystemOneChildTest : public ::testing::Test {
protected:
    // Four bytes stand in for the model, since the header facts come from decision_model(). The
    // stream is a temporary and closes at the end of the statement, so the file is complete before
    // load() uses it.
    void SetUp() override { std::ofstream(dir_ / "decision.gguf") << "GGUF"; }

    // A "laya" encoder decision model: labelled, bidirectional, header facts as the reader leaves them.
    ModelInfo decision_model() const {
        ModelInfo m;
        m.name = "decider";
        m.recipe = "llamacpp";
        m.type = nimbo::ModelType::Classification;
        m.labels = {"classification", "systemone"};
        // The assignment runs right to left, so both maps end up with the same local path under
        // "main".
        m.checkpoints["main"] = m.resolved_paths["main"] = (dir_ / "decision.gguf").string();
        m.device = nimbo::DEVICE_CPU;
        m.gguf.architecture = "lfm2";
        m.gguf.decision_type = "laya";
        // The same 512 is used for the context window and for the ctx_size that load() passes.
        m.gguf.max_head_tokens = 512;
        m.gguf.causal = false;
        m.max_context_window = 512;
        return m;
    }

    // The "system" backend goes with the binary path that bin_ puts in the environment.
    void load(LlamaCppServer& server) {
        server.load("decider", decision_model(),
                    nimbo::models::RecipeOptions("llamacpp", {{"llamacpp_backend", "system"}, {"ctx_size", 512}}),
                    false);
    }

    // The next answers of the child follow `script`.
    static void script_child(const LlamaCppServer& server, const json& script) {
        // This talks to the child directly at its base URL, past the backend, so the server must
        // be loaded first.
        httplib::Client client(server.base_url());
        const auto reply = client.Post("/control/script", script.dump(), "application/json");
        // A fatal assertion leaves only this helper, not the calling test; the failure is still
        // recorded.
        ASSERT_TRUE(reply && reply->status == 200);
    }

    // Members are destroyed in reverse order, so the environment is restored before the directory
    // goes. The servers are locals of the test bodies and are gone before either.
    nimbo::testing::ScopedTempDir dir_;
    nimbo::testing::ScopedEnv bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", nimbo::testing::scripted_backend_path()};
    nimbo::testing::ScopedEnv lenient_{"NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS", "1"};
};

// In these initializer lists a braced pair inside another brace becomes an object, while {"a",
// "b"} becomes an array of two options.
const json kRequest = {
    {"model", "decider"},
    {"questions",
     {{"q1", {{"type", "choice"}, {"instructions", "pick one"}, {"criteria", {{"options", {"a", "b"}}}}}}}},
};

TEST_F(SystemOneChildTest, RequestReachesTheChildAsSentAndAnswersComeBackMarked) {
    LlamaCppServer server("warning", nullptr, nullptr);
    load(server);

    // The child echoes what it got: the path and the body, unchanged.
    json echo = server.systemone(kRequest, CallRecord::none());
    EXPECT_EQ(echo["path"], "/v1/systemone");
    EXPECT_EQ(echo["request"], kRequest);

    // A decision answer gets its "truncated" marks and the client's model name.
    script_child(server, {{"body", json{{"model", "lfm2-child"}, {"answers", {{"q1", {{"choice", "a"}}}}}}.dump()},
                          {"content_type", "application/json"}});
    // The scripted answer names the model "lfm2-child" and has no "truncated" key, so both
    // "decider" and the false mark checked below must come from the backend.
    const json answer = server.systemone(kRequest, CallRecord::none());
    EXPECT_EQ(answer["model"], "decider");
    EXPECT_EQ(answer["answers"]["q1"]["choice"], "a");
    EXPECT_EQ(answer["answers"]["q1"]["truncated"], false);
}

// The child answers with a generic 500 whose message tells of 900 tokens against a batch of 512.
// The backend has to recognise that text and return an error the client can act on, and the limit
// of 512 must still be readable in it.
TEST_F(SystemOneChildTest, ChildBatchSizeErrorBecomesAContextLengthError) {
    LlamaCppServer server("warning", nullptr, nullptr);
    load(server);
    script_child(server, {{"status", 500},
                          {"body", json{{"error",
                                         {{"code", 500},
                                          {"message",
                                           "input (900 tokens) is too large to process. increase the "
                                           "physical batch size (current batch size: 512)"},
                                          {"type", "server_error"}}}}
                                       .dump()},
                          {"content_type", "application/json"}});
    const json answer = server.systemone(kRequest, CallRecord::none());
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "context_length_exceeded") << answer.dump();
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("512"), std::string::npos) << answer.dump();
}

TEST_F(SystemOneChildTest, OtherLlamaModelsRefuseWithoutCallingTheChild) {
    LlamaCppServer server("warning", nullptr, nullptr);
    ModelInfo plain = decision_model();
    // Dropping the "systemone" label is the one change to the model's facts; the header still says
    // "laya". The refusal therefore hangs on the label.
    plain.labels = {"classification"};
    server.load("plain", plain, nimbo::models::RecipeOptions("llamacpp", {{"llamacpp_backend", "system"}}), false);
    const json answer = server.systemone(kRequest, CallRecord::none());
    EXPECT_EQ(answer["error"]["type"], "unsupported_operation") << answer.dump();

    // The error alone would not show whether the child was asked, so its own request count is
    // read. It must be 0 after the refused call.
    httplib::Client client(server.base_url());
    const auto stats = client.Get("/control/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(json::parse(stats->body)["requests"], 0) << stats->body;
}

}  // namespace
