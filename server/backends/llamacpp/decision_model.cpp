#include "server/backends/llamacpp/decision_model.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/backends/decision_classification.h"
#include "server/recipes/backend_args.h"
#include "server/service_errors.h"

namespace nimbo::backends::llamacpp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint64_t kLongStateBytes = 32000;
constexpr const char* kCountFailure =
    "could not count the tokens of the question, so nimbarid cannot check that the model reads it whole";

// Sorted: searched for an exact, case-sensitive match.
constexpr std::array<std::string_view, 16> kSupportedDecisionTypes = {
    "clef",    "granite-switch", "h2o-lightning", "kev",           "laya",   "lev",
    "lfm2-d1", "lfm2-d1-omni",   "lfm3-d1",       "lfm3-d1-omni",  "nimble", "openbmb-minicpm-ocr-jev",
    "openjev", "pplx-decider",   "vllm-d3",       "vllm-decision2"};
static_assert(std::is_sorted(kSupportedDecisionTypes.begin(), kSupportedDecisionTypes.end()));

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::vector<std::string> choice_options(const json& criteria) {
    std::vector<std::string> options;
    if (criteria.is_object()) {
        for (const auto& [name, value] : criteria.items()) options.push_back(labeled_value_text(name, value));
        return options;
    }
    for (const auto& element : criteria) {
        if (element.is_string())
            options.push_back(element.get<std::string>());
        else if (element.is_object() && element.size() == 1)
            options.push_back(labeled_value_text(element.begin().key(), element.begin().value()));
    }
    return options;
}

std::vector<std::string> score_options(const json& criteria) {
    std::vector<std::string> options;
    for (size_t i = 0; i < criteria.size(); ++i)
        options.push_back("level " + std::to_string(i) + ": " + text_of(criteria[i]));
    return options;
}

std::vector<std::string> noul_options(const json& criteria) {
    std::vector<std::string> options;
    for (const char* name : {"true", "false"}) {
        const json description = criteria.is_object() && criteria.contains(name) ? criteria[name] : json();
        const std::string fallback =
            std::string_view(name) == "true" ? "yes, the statement holds" : "no, the statement does not hold";
        options.push_back(std::string(name) + ": " + (is_truthy(description) ? text_of(description) : fallback));
    }
    return options;
}

// The options of a question by its type and criteria; none for a combination that is not checked.
std::optional<std::vector<std::string>> question_options(const std::string& type, const json& criteria) {
    if (type == "choice" && (criteria.is_object() || criteria.is_array())) return choice_options(criteria);
    if (type == "score" && criteria.is_array()) return score_options(criteria);
    if (type == "noul") return noul_options(criteria);
    return std::nullopt;
}

// The child's token counts of the options (each after a space) and of the question text.
std::pair<std::vector<uint64_t>, uint64_t> count_question_tokens(const DecisionQuestion& question,
                                                                 const ChildCall& tokenize) {
    std::vector<uint64_t> options;
    for (const auto& option : question.options) {
        const json answer = tokenize(json{{"content", " " + option}});
        if (!answer.is_object() || !answer.contains("tokens") || !answer["tokens"].is_array())
            throw std::runtime_error(kCountFailure);
        options.push_back(answer["tokens"].size());
    }
    return {options, count_text_tokens(tokenize, question.text)};
}

}  // namespace

std::vector<DecisionQuestion> collect_decision_questions(const json& request) {
    std::vector<DecisionQuestion> out;
    if (!request.is_object() || !request.contains("questions") || !request["questions"].is_object()) return out;
    for (const auto& [id, question] : request["questions"].items()) {
        if (!question.is_object()) continue;
        const std::string type = question.value("type", std::string());
        const std::string instructions = question.contains("instructions") ? text_of(question["instructions"]) : "";
        const json criteria = question.value("criteria", json());
        auto options = question_options(type, criteria);
        if (!options) continue;
        out.push_back({id, type + " question: " + instructions, std::move(*options)});
    }
    return out;
}

std::string decision_limit_error(const DecisionQuestion& question, const std::vector<uint64_t>& option_tokens,
                                 uint64_t question_tokens, int64_t head_size) {
    const size_t n = question.options.size();
    if (n == 0 || option_tokens.size() != n || head_size < 1) return "";
    const auto head = static_cast<uint64_t>(head_size);
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        if (option_tokens[i] > kMaxOptionTokens)
            return "option '" + question.options[i] + "' is " + std::to_string(option_tokens[i]) +
                   " tokens long; this decision model reads at most " + std::to_string(kMaxOptionTokens) +
                   " tokens of each option";
        sum += option_tokens[i] + 1;  // one marker token per option
    }
    if (sum + kReservedHeadTokens > head) {
        const uint64_t available = head - std::min(head, kReservedHeadTokens);
        const uint64_t share = std::max(kMinOptionShare, available / n);
        const bool over_share =
            std::any_of(option_tokens.begin(), option_tokens.end(), [&](uint64_t count) { return count + 1 > share; });
        if (over_share)
            return "the options take " + std::to_string(sum) +
                   " tokens with one marker token each; this decision "
                   "model reads at most " +
                   std::to_string(available) + " (max_head_tokens " + std::to_string(head) + " minus " +
                   std::to_string(kReservedHeadTokens) + ")";
    }
    const uint64_t allowed = std::max(kMinQuestionTokens, head - std::min(sum, head));
    if (question_tokens > allowed)
        return "the question is " + std::to_string(question_tokens) +
               " tokens long; with these options this decision model reads at most " + std::to_string(allowed) +
               " tokens of it";
    return "";
}

uint64_t count_text_tokens(const ChildCall& tokenize, const std::string& text) {
    const json answer = tokenize(json{{"content", text}});
    if (!answer.is_object() || !answer.contains("tokens") || !answer["tokens"].is_array())
        throw std::runtime_error(kCountFailure);
    return answer["tokens"].size();
}

std::optional<json> check_decision_question_limits(const json& request, const DecisionModel& model,
                                                   const ChildCall& tokenize) {
    if (model.decision_type != "laya" || model.max_head_tokens <= 0) return std::nullopt;
    const std::vector<DecisionQuestion> questions = collect_decision_questions(request);
    for (const auto& question : questions) {
        // Bytes bound tokens from above: a question that fits by bytes costs no round trip.
        std::vector<uint64_t> estimates;
        for (const auto& option : question.options) estimates.push_back(option.size() + 1);
        if (decision_limit_error(question, estimates, question.text.size(), model.max_head_tokens).empty()) continue;

        std::pair<std::vector<uint64_t>, uint64_t> counted;
        try {
            counted = count_question_tokens(question, tokenize);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            return make_error_json(what == kCountFailure ? what : std::string(kCountFailure) + ": " + what,
                                   kBackendErrorType);
        }
        const std::string error = decision_limit_error(question, counted.first, counted.second, model.max_head_tokens);
        if (!error.empty())
            return decision_error_json(questions.size() < 2 ? error : "question '" + question.id + "': " + error);
    }
    return std::nullopt;
}

json rewrite_batch_size_error(const json& answer, int64_t limit, std::string_view which) {
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_object()) return answer;
    const json& error = answer["error"];
    const std::string message =
        error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>() : "";
    if (message.find("increase the physical batch size") == std::string::npos) return answer;
    std::string subject = "the input";
    const size_t count_end = message.find(" tokens)");
    if (message.rfind("input (", 0) == 0 && count_end != std::string::npos)
        subject = message.substr(0, count_end + std::string_view(" tokens)").size());
    return {{"error",
             {{"message",
               subject + " is longer than " + std::string(which) + " accepts (" + std::to_string(limit) + " tokens)"},
              {"type", "invalid_request_error"},
              {"code", "context_length_exceeded"},
              {"status_code", 400}}}};
}

std::optional<bool> truncated_flag_for(const std::string& decision_type, const std::string& state_text) {
    static const std::array<std::string_view, 11> kRefuseLongState = {
        "laya",         "openjev",        "lev",     "kev",     "nimble",        "clef",
        "pplx-decider", "vllm-decision2", "vllm-d3", "lfm2-d1", "granite-switch"};
    if (decision_type == "h2o-lightning")
        return state_text.size() <= kLongStateBytes ? std::optional<bool>(false) : std::nullopt;
    if (std::find(kRefuseLongState.begin(), kRefuseLongState.end(), decision_type) != kRefuseLongState.end())
        return false;
    return std::nullopt;
}

namespace {

// The marks of either JSON kind: the state's text decides, the answers keep their order.
template <typename Json>
void mark_answers(Json& answer, const std::string& decision_type, const Json& request) {
    if (!answer.is_object() || !answer.contains("answers") || !answer["answers"].is_object()) return;
    std::string state;
    if (request.is_object() && request.contains("state") && !request["state"].is_null()) {
        const Json& value = request["state"];
        state = value.is_string() ? value.template get<std::string>() : value.dump();
    }
    const std::optional<bool> flag = truncated_flag_for(decision_type, state);
    if (!flag) return;
    for (auto& item : answer["answers"])
        if (item.is_object()) item["truncated"] = *flag;
}

}  // namespace

void mark_decision_answers(json& answer, const std::string& decision_type, const json& request) {
    mark_answers(answer, decision_type, request);
}

ordered_json post_systemone(const ordered_json& request, const DecisionModel& model, const OrderedChildCall& post) {
    ordered_json result = post(request);
    if (model.token_window > 0 && result.is_object() && result.contains("error"))
        result = rewrite_batch_size_error(json(result), model.token_window);
    return result;
}

ordered_json systemone_request(const ordered_json& request, const DecisionModel& model, const SystemOneCalls& calls) {
    if (auto refused = check_decision_question_limits(json(request), model, calls.tokenize)) return std::move(*refused);
    ordered_json answer = post_systemone(request, model, calls.post);
    if (answer.is_object() && answer.contains("error")) return answer;
    mark_answers(answer, model.decision_type, request);
    return answer;
}

std::string validate_decision_model(const std::string& model_name, bool hf_load, const std::string& architecture,
                                    const std::string& decision_type) {
    if (hf_load)
        return "model '" + model_name +
               "' is labelled 'systemone' and sets hf_load. nimbarid must read a decision model's GGUF header to "
               "configure it, so remove hf_load.";
    if (architecture.empty()) return "";
    if (!decision_type.empty()) {
        if (std::binary_search(kSupportedDecisionTypes.begin(), kSupportedDecisionTypes.end(), decision_type))
            return "";
        return "model '" + model_name + "' has decision type '" + decision_type +
               "', which the llama.cpp that nimbarid runs does not support, so llama-server cannot load it. Use a "
               "GGUF made for upstream llama.cpp.";
    }
    return "model '" + model_name + "' is labelled 'systemone', but its GGUF has no decision head ('" + architecture +
           ".decision.type'), so llama-server cannot answer /v1/systemone for it. Register it without the "
           "'classification' and 'systemone' labels.";
}

json not_decision_model_error(const std::string& model_name, const std::string& operation) {
    return error_json_from_exception(UnsupportedOperationException(
        operation, "llama.cpp model '" + model_name + "', which is not a SystemOne decision model"));
}

}  // namespace nimbo::backends::llamacpp
