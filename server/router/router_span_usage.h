#pragma once
// What the router's inference operations read back from a finished answer for
// its telemetry span: the token usage, llama.cpp's timings, the output text and
// the tool calls. Reading never fails an answer the backend gave: values of an
// unexpected type are skipped (with a debug line for counts).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/tool_call.h"

namespace nimbo {

// What a plain text-generation answer gives its span.
struct LlmAnswerSummary {
    nlohmann::json usage = nlohmann::json::object();  // "prompt_tokens", "completion_tokens" when read
    std::optional<double> time_to_first_token;        // seconds, from "timings"
    std::optional<double> tokens_per_second;          // from "timings"
    std::string output;
    std::vector<telemetry::ToolCall> tool_calls;
};

// Nothing when the answer carries no "error" (or a null one); else its
// "error"."message" when that is a string, otherwise "Request failed".
std::optional<std::string> answer_failure_message(const nlohmann::json& answer);

// A chat answer: "usage" (prompt/input, completion/output), then "timings"
// ("prompt_n" and "predicted_n" win; the two rates when their divisors are
// above 0), and the first choice's message with its reasoning in front.
LlmAnswerSummary summarize_chat_answer(const nlohmann::json& answer);
// A completion answer: "usage" only, and the first choice's "text".
LlmAnswerSummary summarize_completion_answer(const nlohmann::json& answer);

// "<think>\n" + reasoning + "\n</think>\n" + content; the content alone when
// there is no reasoning.
std::string with_reasoning(const std::string& reasoning, const std::string& content);

// The usage of an embeddings or reranking answer: "prompt_tokens" (from
// "prompt_tokens", else "input_tokens") and "total_tokens".
nlohmann::json embedding_span_usage(const nlohmann::json& answer);
// The usage of a SystemOne answer: "prompt_tokens" from an integer "input_tokens".
nlohmann::json systemone_span_usage(const nlohmann::json& answer);
// "Embeddings data with N vectors." when "data" is an array, else the compact answer.
std::string embeddings_span_text(const nlohmann::json& answer);

// Compact JSON text: no indentation, non-ASCII kept, invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& value);

}  // namespace nimbo
