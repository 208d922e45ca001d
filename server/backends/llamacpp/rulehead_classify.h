#pragma once
// One classification with a rule head: the request checked, labels and text
// laid out and fitted into the encoder's window, the child's tokens placed on
// them, one vector per token fetched from the child's "/embedding", and the
// head applied. The child is reached only through the calls the caller
// supplies, so the server object merely wires them to its HTTP forwarding.
//
// Answers: {"labels": {...}, "truncated": bool}; a request fault is the 400
// decision error; a child's "/tokenize" error passes unchanged; its
// batch-size error becomes a context-length error; every other failure is a
// "backend_error".

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/child_call.h"
#include "server/backends/llamacpp/rule_head.h"

namespace nimbo::backends::llamacpp {

class ClassifyTokenState;

// A checked request; `error` is the answer instead when it is not null.
struct RuleHeadRequest {
    std::string text;
    std::vector<std::string> labels;
    int top_k = 0;
    nlohmann::json error;
};

// The text ("text" when present, else "input"), the labels (a non-empty array
// of strings passing validate_labels) and top_k (see classify_top_k); each
// fault is the 400 decision error of its own message.
RuleHeadRequest read_rule_head_request(const nlohmann::json& request);

// The token vectors of an "/embedding" answer made with "--pooling none": the
// "embedding" of its first element. Throws runtime_error "llama-server
// /embedding returned no token vectors" for any other answer.
const nlohmann::json& embedding_vectors(const nlohmann::json& answer);

// What one loaded prompt-router encoder brings to its classifications.
struct RuleHeadModel {
    std::shared_ptr<const RuleHead> head;  // each request holds its own reference
    int token_window = 0;
    ClassifyTokenState& state;
};

struct RuleHeadChild {
    ChildCall tokenize;   // the server's tokenize operation ("/tokenize")
    ChildCall embedding;  // POST "/embedding"
};

nlohmann::json classify_with_rule_head(const nlohmann::json& request, const RuleHeadModel& model,
                                       const RuleHeadChild& child);

}  // namespace nimbo::backends::llamacpp
