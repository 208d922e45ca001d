// The tiny random-weight models load into the real llama-server and answer:
// a chat completion from the plain model, 64-wide embeddings from the one
// with mean pooling. Talks to llama-server directly, without nimbarid.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/gguf/gguf_reader.h"
#include "tests/support/llama_server_child.h"
#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using nimbo::testing::LlamaServerChild;
using nimbo::testing::ScopedTempDir;
using nlohmann::json;

// Base for the tests that start a real llama-server. A skip raised in SetUp keeps the test body
// from running, so a machine without the tools reports a skip instead of a failure.
class TinyModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means nothing is missing; otherwise the text is the reason shown with
        // the skip.
        if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    }
    ScopedTempDir dir_;
};

// Uses TEST instead of the fixture because no server is started here: it has its own, different
// precondition and can run where the fixture's tests are skipped.
TEST(TinyModelFileTest, ModelIsDeterministicAndHasTheGeometryItClaims) {
    if (const std::string why = nimbo::testing::llama_source_missing(); !why.empty()) GTEST_SKIP() << why;
    ScopedTempDir dir_;
    const std::string a = (dir_ / "a.gguf").string();
    const std::string b = (dir_ / "b.gguf").string();
    nimbo::testing::write_tiny_llama_gguf(a);
    nimbo::testing::write_tiny_llama_gguf(b);
    const auto size = std::filesystem::file_size(a);
    // The bounds are 16 and 18 MiB, 16777216 and 18874368 bytes, both exclusive.
    EXPECT_GT(size, 16u << 20);
    EXPECT_LT(size, 18u << 20);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two files of more than 16 MiB
    // each.
    EXPECT_TRUE(nimbo::testing::read_file(a) == nimbo::testing::read_file(b));

    nimbo::GgufMetadata meta;
    ASSERT_TRUE(nimbo::backends::llamacpp::read_gguf_metadata(meta, a));
    EXPECT_EQ(meta.architecture, "llama");
    EXPECT_EQ(meta.context_length, 4096);
    EXPECT_EQ(meta.block_count, 2);
    // The embeddings test below expects vectors of this same width.
    EXPECT_EQ(meta.embedding_length, 64);
    EXPECT_EQ(meta.head_count, 4);
    EXPECT_EQ(meta.total_kv_heads, 4);
    EXPECT_TRUE(meta.causal);
}

TEST_F(TinyModelTest, AnswersAChatCompletion) {
    const std::string model = (dir_ / "tiny.gguf").string();
    nimbo::testing::write_tiny_llama_gguf(model);
    // The context of 1024 tokens stays below the 4096 that the model's header gives.
    LlamaServerChild server(model, {"-c", "1024"});
    ASSERT_TRUE(server.wait_ready());

    int status = 0;
    // Temperature 0 and a limit of 4 tokens keep the answer short and repeatable.
    const json reply = server.post(
        "/v1/chat/completions",
        {{"messages", {{{"role", "user"}, {"content", "Hello"}}}}, {"max_tokens", 4}, {"temperature", 0}}, &status);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(reply.contains("choices")) << reply.dump();
    EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");
    EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
    // With random weights the text means nothing, so its type and a count from 1 to 4 are checked;
    // the model may stop before the limit.
    EXPECT_GE(reply["usage"]["completion_tokens"].get<int>(), 1);
    EXPECT_LE(reply["usage"]["completion_tokens"].get<int>(), 4);
}

TEST_F(TinyModelTest, MeanPoolingModelAnswersEmbeddingsOfItsWidth) {
    const std::string model = (dir_ / "tiny-embed.gguf").string();
    nimbo::testing::write_tiny_llama_gguf(model, {.mean_pooling = true});
    LlamaServerChild server(model, {"-c", "1024", "--embeddings"});
    ASSERT_TRUE(server.wait_ready());

    int status = 0;
    const json reply = server.post("/v1/embeddings", {{"input", {"first text", "second text"}}}, &status);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(reply.contains("data")) << reply.dump();
    // This must be fatal, because the last check indexes both entries.
    ASSERT_EQ(reply["data"].size(), 2u);
    for (const auto& item : reply["data"]) EXPECT_EQ(item["embedding"].size(), 64u);
    // Two different texts must give different vectors; a constant output of the right width would
    // pass the checks above.
    EXPECT_NE(reply["data"][0]["embedding"], reply["data"][1]["embedding"]);
}

}  // namespace
