#pragma once
// What the classify operations of decision-model backends share: the error
// document a refused classify request answers with, the request's top_k, the
// label-list check (shared with the classification route and the routing
// policy's classifiers), the decision request a label list becomes, the scores
// read back from the decision model's answer, and what a backend does to every
// decision answer it passes on (a refusal of every question for length, the
// "truncated" flags).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends {

// {"error": {"message", "type": "invalid_request_error", "status_code": 400}}.
nlohmann::json decision_error_json(const std::string& message);

// The request's "top_k" when it is a JSON integer (signed or unsigned), else
// 0; 0 or less keeps every label. An integer that does not fit 32 bits is an
// InvalidRequestException naming "top_k", never a silent wrap.
int32_t classify_top_k(const nlohmann::json& request);

// Empty when the list is acceptable, else the first fault, label by label:
// "labels must not be blank" (empty, or only space, tab, CR and LF), "labels
// must not contain control characters such as newline or tab" (a byte below
// 32, or 127), "duplicate label: '<label>'" (equal byte for byte to an
// earlier one). Nothing is trimmed; an empty list is acceptable.
std::string validate_labels(const std::vector<std::string>& labels);

// {"state": text, "questions": {"label": {"type": "choice", "instructions",
// "criteria": {label: null, ...}}}}, members in that order and the labels in
// request order, untrimmed. Throws invalid_argument "\"labels\" must be a
// non-empty array of strings", "labels must not be empty or whitespace-only"
// and "duplicate label: '<label>'".
nlohmann::ordered_json build_decision_request(const std::string& text, const nlohmann::json& labels);

// {"labels": {label: probability}} from "answers"."label"."probabilities",
// ranked best first (ties by label bytes) and cut to top_k when 0 < top_k <
// their number; "truncated" copied when the answer's "label" has a boolean
// one. Throws runtime_error "decision model response did not score the
// requested labels" unless exactly the requested labels are scored with
// numbers from 0 to 1.
nlohmann::json parse_decision_scores(const nlohmann::json& answer, const nlohmann::json& labels, int top_k);

// When every answer of a non-empty "answers" object is refused with "error"
// "max_length_exceeded": {"error": {"message", "type": "invalid_request_error",
// "code": "context_length_exceeded", "status_code": 400}}, the message the
// first non-empty "message" in question-id order, else "the text is longer
// than this decision model accepts". Null otherwise.
nlohmann::json decision_answer_error_json(const nlohmann::json& answer);

// Sets "truncated" to `truncated` in every answer that is an object; anything
// that is not an answer document is left alone.
void mark_answers_truncated(nlohmann::ordered_json& answer, bool truncated);

}  // namespace nimbo::backends
