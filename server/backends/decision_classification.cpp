#include "server/backends/decision_classification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/recipes/backend_args.h"

namespace nimbo::backends {

namespace {

constexpr const char* kNotScored = "decision model response did not score the requested labels";

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

const nlohmann::json& object_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) throw std::runtime_error(kNotScored);
    const auto it = value.find(key);
    if (it == value.end() || !it->is_object()) throw std::runtime_error(kNotScored);
    return *it;
}

double checked_score(const nlohmann::json& value) {
    if (!value.is_number()) throw std::runtime_error(kNotScored);
    const double score = value.get<double>();
    if (!std::isfinite(score) || score < 0 || score > 1) throw std::runtime_error(kNotScored);
    return score;
}

bool has_control_byte(const std::string& label) {
    return std::any_of(label.begin(), label.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

}  // namespace

nlohmann::json decision_error_json(const std::string& message) {
    return {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"status_code", 400}}}};
}

int32_t classify_top_k(const nlohmann::json& request) {
    if (!request.is_object()) return 0;
    const auto it = request.find("top_k");
    if (it == request.end() || !it->is_number_integer()) return 0;
    return int32_request_value(*it, "top_k", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

std::string validate_labels(const std::vector<std::string>& labels) {
    std::unordered_set<std::string> seen;
    for (const auto& label : labels) {
        if (blank(label)) return "labels must not be blank";
        if (has_control_byte(label)) return "labels must not contain control characters such as newline or tab";
        if (!seen.insert(label).second) return "duplicate label: '" + label + "'";
    }
    return "";
}

}  // namespace nimbo::backends

namespace nimbo::backends {

nlohmann::ordered_json build_decision_request(const std::string& text, const nlohmann::json& labels) {
    constexpr const char* kNotStrings = "\"labels\" must be a non-empty array of strings";
    if (!labels.is_array() || labels.empty()) throw std::invalid_argument(kNotStrings);
    nlohmann::ordered_json criteria = nlohmann::ordered_json::object();
    for (const auto& value : labels) {
        if (!value.is_string()) throw std::invalid_argument(kNotStrings);
        const std::string label = value.get<std::string>();
        if (blank(label)) throw std::invalid_argument("labels must not be empty or whitespace-only");
        if (criteria.contains(label)) throw std::invalid_argument("duplicate label: '" + label + "'");
        criteria[label] = nullptr;
    }
    nlohmann::ordered_json question = nlohmann::ordered_json::object();
    question["type"] = "choice";
    question["instructions"] = "Which category does this text belong to?";
    question["criteria"] = std::move(criteria);
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["state"] = text;
    request["questions"] = {{"label", std::move(question)}};
    return request;
}

nlohmann::json parse_decision_scores(const nlohmann::json& answer, const nlohmann::json& labels, int top_k) {
    const nlohmann::json& label_answer = object_member(object_member(answer, "answers"), "label");
    const nlohmann::json& probabilities = object_member(label_answer, "probabilities");
    std::set<std::string> requested;
    if (labels.is_array()) {
        for (const auto& value : labels) {
            if (value.is_string()) requested.insert(value.get<std::string>());
        }
    }
    if (probabilities.size() != requested.size()) throw std::runtime_error(kNotScored);
    std::vector<std::pair<std::string, double>> scored;
    for (const auto& [label, value] : probabilities.items()) {
        if (!requested.contains(label)) throw std::runtime_error(kNotScored);
        scored.emplace_back(label, checked_score(value));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top_k > 0 && static_cast<size_t>(top_k) < scored.size()) scored.resize(static_cast<size_t>(top_k));
    nlohmann::json out = {{"labels", nlohmann::json::object()}};
    for (const auto& [label, score] : scored) out["labels"][label] = score;
    if (const auto t = label_answer.find("truncated"); t != label_answer.end() && t->is_boolean())
        out["truncated"] = *t;
    return out;
}

nlohmann::json decision_answer_error_json(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto answers = answer.find("answers");
    if (answers == answer.end() || !answers->is_object() || answers->empty()) return nullptr;
    std::string message;
    for (const auto& [id, one] : answers->items()) {
        if (!one.is_object()) return nullptr;
        const auto error = one.find("error");
        if (error == one.end() || *error != "max_length_exceeded") return nullptr;
        const auto text = one.find("message");
        if (message.empty() && text != one.end() && text->is_string()) message = text->get<std::string>();
    }
    if (message.empty()) message = "the text is longer than this decision model accepts";
    return {{"error",
             {{"message", message},
              {"type", "invalid_request_error"},
              {"code", "context_length_exceeded"},
              {"status_code", 400}}}};
}

void mark_answers_truncated(nlohmann::ordered_json& answer, bool truncated) {
    if (!answer.is_object()) return;
    const auto answers = answer.find("answers");
    if (answers == answer.end() || !answers->is_object()) return;
    for (auto& one : *answers) {
        if (one.is_object()) one["truncated"] = truncated;
    }
}

}  // namespace nimbo::backends
