#pragma once
// What the llama.cpp backend adds around a SystemOne decision model's
// "/v1/systemone": the registration check, the refusal of a model that is no
// decision model, the token-limit pre-check of "laya" models, the rewrite of
// llama-server's batch-size error, and the "truncated" marks of the answers.
// The request goes to the child as the client sent it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/llamacpp/child_call.h"

namespace nimbo::backends::llamacpp {

inline constexpr uint64_t kMaxOptionTokens = 48;  // a decision head reads at most this much of each option
inline constexpr uint64_t kReservedHeadTokens = 16;
inline constexpr uint64_t kMinOptionShare = 4;
inline constexpr uint64_t kMinQuestionTokens = 8;

// What the pre-check measures of one question.
struct DecisionQuestion {
    std::string id;
    std::string text;  // type + " question: " + instructions
    std::vector<std::string> options;
};

// The load-time facts of a decision model that its requests read.
struct DecisionModel {
    std::string decision_type;    // empty when the GGUF has none
    int64_t max_head_tokens = 0;  // 0 or less when unknown
    int token_window = 0;         // most tokens one input may hold; 0 when not set
};

// The POST of a document to the child whose members keep their order both ways.
using OrderedChildCall = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& body)>;

// The two calls of a SystemOne request: the server's tokenize operation and
// the POST of the request to the child's "/v1/systemone".
struct SystemOneCalls {
    ChildCall tokenize;
    OrderedChildCall post;
};

// The questions of a request whose type and criteria give options, in the
// request's member order; anything else is skipped. A "type" that is present
// but not a string fails with the JSON library's type error.
std::vector<DecisionQuestion> collect_decision_questions(const nlohmann::json& request);

// Empty when the question fits a head of `head_size` tokens (or nothing can be
// checked: no options, a count per option missing, a head size below 1); else
// why not: an option over 48 tokens, options over the head less 16 beyond
// their share, or a question longer than what the options leave.
std::string decision_limit_error(const DecisionQuestion& question, const std::vector<uint64_t>& option_tokens,
                                 uint64_t question_tokens, int64_t head_size);

// The tokens of a text by the child's tokenizer; runtime_error "could not
// count the tokens of the question, ..." when the answer has no token array.
uint64_t count_text_tokens(const ChildCall& tokenize, const std::string& text);

// The pre-check of a "laya" model with a known head size: no error when every
// question fits by its byte counts or by the tokens the child counts; the 400
// decision error naming the limit otherwise; a "backend_error" when counting
// fails. Other models are not checked.
std::optional<nlohmann::json> check_decision_question_limits(const nlohmann::json& request, const DecisionModel& model,
                                                             const ChildCall& tokenize);

// llama-server's "increase the physical batch size" error as the 400
// "context_length_exceeded" error naming `limit` and the model (`which`, as in
// "this reranker"); any other answer unchanged.
nlohmann::json rewrite_batch_size_error(const nlohmann::json& answer, int64_t limit,
                                        std::string_view which = "this decision model");

// false when the decision type refuses a state that does not fit rather than
// cut it ("h2o-lightning" only up to 32000 bytes of state); none when unknown.
std::optional<bool> truncated_flag_for(const std::string& decision_type, const std::string& state_text);

// Sets "truncated" in every answer object of "answers" from truncated_flag_for.
void mark_decision_answers(nlohmann::json& answer, const std::string& decision_type, const nlohmann::json& request);

// The child's answer to the request, a batch-size error rewritten for a model
// with a token window.
nlohmann::ordered_json post_systemone(const nlohmann::ordered_json& request, const DecisionModel& model,
                                      const OrderedChildCall& post);

// The SystemOne flow: pre-check, post, then the "truncated" marks on any
// answer that is not an error object. The document reaches the child, and the
// answer comes back, in its own member order: a choice question's options
// are read in order.
nlohmann::ordered_json systemone_request(const nlohmann::ordered_json& request, const DecisionModel& model,
                                         const SystemOneCalls& calls);

// Empty when a model labelled "systemone" can be registered, else why not:
// it sets hf_load, its decision type is not one this llama.cpp supports, or
// its GGUF (read: the architecture is known) has no decision head.
std::string validate_decision_model(const std::string& model_name, bool hf_load, const std::string& architecture,
                                    const std::string& decision_type);

// The "unsupported_operation" error of an operation on a llama.cpp model that
// is no decision model.
nlohmann::json not_decision_model_error(const std::string& model_name, const std::string& operation);

}  // namespace nimbo::backends::llamacpp
