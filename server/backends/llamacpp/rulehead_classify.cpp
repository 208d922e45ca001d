/*
 * Turns a classify request into label scores: the request is checked, the prompt is fitted and
 * tokenized, the child returns one vector per token, and the head scores the labels from them.
 * Request and model faults are returned before the child is called. Later steps report trouble by
 * throwing, and the handler turns each exception type into its JSON answer, so no exception
 * derived from std::exception leaves it once the checks are done.
 */
#include "server/backends/llamacpp/rulehead_classify.h"

#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/decision_classification.h"
#include "server/backends/llamacpp/decision_model.h"
#include "server/backends/llamacpp/label_prompt.h"
#include "server/backends/llamacpp/rulehead_tokens.h"
#include "server/service_errors.h"

namespace nimbo::backends::llamacpp {

namespace {

using nlohmann::json;

RuleHeadRequest refused(const std::string& message) {
    RuleHeadRequest out;
    out.error = decision_error_json(message);
    return out;
}

// Steps 7 to 14 of a checked request; throws what the handler maps.
json classify_checked(const RuleHeadRequest& request, const RuleHeadModel& model, const RuleHeadChild& child) {
    const MarkerCounts counts = model.state.marker_counts(child.tokenize);
    // The prompt with an empty text is the one PromptTokenizer recognizes as cacheable, since it
    // depends on the labels alone.
    const std::string labels_only = build_label_prompt(request.labels, "").text;
    PromptTokenizer tokenizer(child.tokenize, model.state, labels_only, counts, model.token_window);
    // Passed by std::ref so that the last prompt tokenized during fitting is kept in this object,
    // where with_special_tokens looks for it.
    const LabelPrompt fitted = fit_label_prompt(
        request.labels, request.text,
        {.window = model.token_window, .special_tokens = counts.special_tokens, .marker_tokens = counts.marker_tokens},
        std::ref(tokenizer));

    TokenPlacement placement =
        place_tokens(tokenizer.with_special_tokens(fitted.text), fitted.tokens, fitted.text.size());
    // Cut before the tokens are assigned, so that each index in `tokens` points at an id that is
    // really sent.
    const bool cut = cut_to_window(placement, static_cast<size_t>(model.token_window));
    const bool truncated = cut || fitted.truncated;
    const LabelTokens tokens = assign_tokens(fitted, placement.spans, request.labels);

    const json answer = child.embedding(json{{"content", placement.ids}});
    if (answer.is_object() && answer.contains("error"))
        return model.token_window > 0 ? rewrite_batch_size_error(answer, model.token_window) : answer;
    const std::vector<double> probabilities =
        score_labels(*model.head, embedding_vectors(answer), placement.ids.size(), tokens);
    return labels_response(request.labels, probabilities, request.top_k, truncated);
}

}  // namespace

// A "text" member wins even when it is not a string: {"text": 5, "input": "hi"} is refused. A
// request that is not an object leaves `text` null and returns before the lookup of "labels".
RuleHeadRequest read_rule_head_request(const json& request) {
    const json* text = nullptr;
    if (request.is_object()) {
        const auto it = request.contains("text") ? request.find("text") : request.find("input");
        if (it != request.end()) text = &*it;
    }
    if (!text || !text->is_string()) return refused("Missing 'input' (or 'text') string in classify request");

    const auto labels = request.find("labels");
    if (labels == request.end() || !labels->is_array() || labels->empty())
        return refused(
            "this model scores a label list supplied per request; include a non-empty \"labels\" array in the request "
            "body");
    RuleHeadRequest out;
    out.text = text->get<std::string>();
    for (const auto& label : *labels) {
        if (!label.is_string()) return refused("\"labels\" must be an array of strings");
        out.labels.push_back(label.get<std::string>());
    }
    if (const std::string fault = validate_labels(out.labels); !fault.empty()) return refused(fault);
    try {
        out.top_k = classify_top_k(request);
    } catch (const NimboException& e) {
        return refused(e.message());
    }
    return out;
}

// The result refers into `answer`, which must outlive it.
const json& embedding_vectors(const json& answer) {
    if (!answer.is_array() || answer.empty() || !answer[0].is_object() || !answer[0].contains("embedding"))
        throw std::runtime_error("llama-server /embedding returned no token vectors");
    return answer[0]["embedding"];
}

json classify_with_rule_head(const json& request, const RuleHeadModel& model, const RuleHeadChild& child) {
    const RuleHeadRequest checked = read_rule_head_request(request);
    if (!checked.error.is_null()) return checked.error;
    if (!model.head) return make_error_json("the prompt-router encoder has no rule head", kBackendErrorType);
    if (model.token_window <= 0)
        return make_error_json("the prompt-router encoder has no token window", kBackendErrorType);
    // TokenizeFailure is no std::exception and needs its own handler. invalid_argument is one, so
    // it has to be caught before the general case to be answered as a request fault and not as a
    // backend error.
    try {
        return classify_checked(checked, model, child);
    } catch (const TokenizeFailure& failure) {
        return failure.answer;
    } catch (const std::invalid_argument& e) {
        return decision_error_json(e.what());
    } catch (const std::exception& e) {
        return make_error_json(e.what(), kBackendErrorType);
    }
}

}  // namespace nimbo::backends::llamacpp
