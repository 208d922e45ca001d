/*
 * Checks how token usage, timings, output text and tool calls are drawn from backend answers for
 * use in trace spans. The functions take a parsed answer and return plain values without needing a
 * router, so the tests feed them literal JSON. Fields that are absent or of an unusable type are
 * left out of the result and do not raise an error, since answers come in several dialects.
 */
#include "server/router/router_span_usage.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// The first row gives 250 ms as 0.25 seconds to the first token, and 100 tokens in 2000 ms as 50
// per second. In the second, zero prompt time and zero tokens give no figures, yet the count of 0
// still replaces the 2 from usage. Reasoning text is wrapped in think tags ahead of the content,
// "reasoning_content" is preferred to "thinking", and an empty one adds no tags.
TEST(RouterSpanUsage, ChatAnswersGiveUsageTimingsOutputAndToolCalls) {
    struct Case {
        const char* answer;
        json usage;
        std::optional<double> ttft, tps;
        const char* output;
    };
    const Case cases[] = {
        // Timings win over usage; usage written the Responses way still reads.
        {R"({"usage": {"input_tokens": 9, "output_tokens": 4},
             "timings": {"prompt_n": 11, "predicted_n": 100, "prompt_ms": 250, "predicted_ms": 2000}})",
         {{"prompt_tokens", 11}, {"completion_tokens", 100}},
         0.25,
         50.0,
         ""},
        {R"({"usage": {"prompt_tokens": 3, "completion_tokens": 2}, "timings": {"prompt_n": 3, "prompt_ms": 0,
             "predicted_n": 0, "predicted_ms": 10}})",
         {{"prompt_tokens", 3}, {"completion_tokens", 0}},
         std::nullopt,
         std::nullopt,
         ""},
        // Counts of the wrong type are skipped, never thrown.
        {R"({"usage": {"prompt_tokens": "many", "completion_tokens": [1]}, "timings": {"prompt_ms": "x", "prompt_n": {}}})",
         json::object(), std::nullopt, std::nullopt, ""},
        {R"({"choices": [{"message": {"reasoning_content": "R", "thinking": "T", "content": "C"}}]})", json::object(),
         std::nullopt, std::nullopt, "<think>\nR\n</think>\nC"},
        {R"({"choices": [{"message": {"thinking": "T", "content": 5}}]})", json::object(), std::nullopt, std::nullopt,
         "<think>\nT\n</think>\n"},
        {R"({"choices": [{"message": {"reasoning_content": "", "content": "C"}}]})", json::object(), std::nullopt,
         std::nullopt, "C"},
    };
    for (const Case& c : cases) {
        const auto summary = nimbo::summarize_chat_answer(json::parse(c.answer));
        EXPECT_EQ(summary.usage, c.usage) << c.answer;
        // Exact comparison is fine here, as 0.25 and 50.0 have exact binary forms.
        EXPECT_EQ(summary.time_to_first_token, c.ttft) << c.answer;
        EXPECT_EQ(summary.tokens_per_second, c.tps) << c.answer;
        EXPECT_EQ(summary.output, c.output) << c.answer;
    }

    // A malformed entry such as "odd" becomes an empty call, so later calls keep their positions.
    // Arguments given as an object are written out as JSON text with "é" unescaped; arguments that
    // are already a string are not quoted again.
    const auto calls = nimbo::summarize_chat_answer(json::parse(R"({"choices": [{"message": {"tool_calls": [
        {"id": "1", "function": {"name": "f", "arguments": {"a": "é"}}}, "odd", {"function": {"arguments": "{}"}}]}}]})"))
                           .tool_calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments, "{\"a\":\"é\"}");
    EXPECT_EQ(calls[0].name, "f");
    EXPECT_TRUE(calls[1].id.empty() && calls[1].name.empty() && calls[1].arguments.empty());
    EXPECT_EQ(calls[2].arguments, "{}");
}

// The answer also carries timings and a chat message, which must be ignored: the prompt count
// stays 2, not 9, and the reasoning does not reach the output.
TEST(RouterSpanUsage, CompletionAnswersReadUsageAndTextOnly) {
    const auto summary = nimbo::summarize_completion_answer(json::parse(
        R"({"usage": {"prompt_tokens": 2, "completion_tokens": 1}, "timings": {"prompt_n": 9, "prompt_ms": 100},
            "choices": [{"text": "t", "message": {"reasoning_content": "R"}}]})"));
    EXPECT_EQ(summary.usage, json({{"prompt_tokens", 2}, {"completion_tokens", 1}}));
    EXPECT_FALSE(summary.time_to_first_token);
    EXPECT_EQ(summary.output, "t");
}

// An "error" member that is present and not null means failure, with a general text when it holds
// no string message. A null error, or an answer that is not an object, is no failure.
TEST(RouterSpanUsage, FailureMessages) {
    EXPECT_EQ(nimbo::answer_failure_message(json::parse(R"({"error": {"message": "boom"}})")), "boom");
    EXPECT_EQ(nimbo::answer_failure_message(json::parse(R"({"error": {"message": 3}})")), "Request failed");
    EXPECT_EQ(nimbo::answer_failure_message(json::parse(R"({"error": "plain"})")), "Request failed");
    EXPECT_EQ(nimbo::answer_failure_message(json::parse(R"({"error": null, "ok": 1})")), std::nullopt);
    EXPECT_EQ(nimbo::answer_failure_message(json::array()), std::nullopt);
}

// The two usage readers differ. With prompt_tokens 5 and input_tokens 9, embeddings take 5 and
// SystemOne takes 9. Embeddings accept 12.0 as 12 and true as 1, while SystemOne skips 12.0 and
// never reports a total.
TEST(RouterSpanUsage, EmbeddingRerankingAndSystemOneUsage) {
    struct Case {
        const char* answer;
        json embedding, systemone;
        const char* text;
    };
    const Case cases[] = {
        {R"({"data": [], "usage": {"input_tokens": 7, "total_tokens": 7}})",
         {{"prompt_tokens", 7}, {"total_tokens", 7}},
         {{"prompt_tokens", 7}},
         "Embeddings data with 0 vectors."},
        {R"({"data": [1, 2, 3], "usage": {"prompt_tokens": 5, "input_tokens": 9, "total_tokens": true}})",
         {{"prompt_tokens", 5}, {"total_tokens", 1}},
         {{"prompt_tokens", 9}},
         "Embeddings data with 3 vectors."},
        {R"({"usage": {"input_tokens": 12.0, "total_tokens": "x"}})",
         {{"prompt_tokens", 12}},
         json::object(),
         R"({"usage":{"input_tokens":12.0,"total_tokens":"x"}})"},
        {R"({"usage": {"input_tokens": 12}})",
         {{"prompt_tokens", 12}},
         {{"prompt_tokens", 12}},
         R"({"usage":{"input_tokens":12}})"},
    };
    for (const Case& c : cases) {
        const json answer = json::parse(c.answer);
        EXPECT_EQ(nimbo::embedding_span_usage(answer), c.embedding) << c.answer;
        EXPECT_EQ(nimbo::systemone_span_usage(answer), c.systemone) << c.answer;
        // The span text gives the number of vectors in place of the vectors themselves; an answer
        // without "data" is written out whole.
        EXPECT_EQ(nimbo::embeddings_span_text(answer), c.text) << c.answer;
    }
}

}  // namespace
