/*
 * Turns the text of one request into per-label scores by calling a backend service, and turns a
 * failed call into a failed result, except for a residency conflict, which is rethrown. The
 * model-backed classifiers share one path: check that the service is configured, let the subclass
 * score, compare the label set, then apply the truncation policy, logging failures through a
 * throttle. The chat and embedding classifiers override classify themselves and run their calls
 * inside result_or_failure, which does not log. Constructors throw on incomplete configuration, so
 * scoring can rely on a non-empty model name.
 */
#include "server/routing_policy/classifiers.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "server/routing_policy/routing_features.h"
#include "server/service_errors.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using nlohmann::json;
using Scores = std::map<std::string, double>;

constexpr const char* kUnreportedTruncation =
    "the backend does not report whether it cut the input, so on_truncation=fail cannot trust the scores "
    "(vantrel-server reports it from 0.4.0)";
constexpr const char* kReportedTruncation =
    "the backend cut the input text to fit its token window, so the scores cover only part of the request";

// Describes has_tools and has_images, which user_message adds only when from_router_ is set. The
// key list here and the keys written there must change together. The candidate names are appended
// straight after the final colon.
constexpr const char* kRouterPromptText =
    "The user message is a JSON object describing the request to route: {\"text\": latest user turn only, "
    "\"has_tools\": whether the API call includes a non-empty tools parameter, \"has_images\": whether it includes "
    "image content, \"chars\": byte length of text, \"metadata\": caller routing hints}. has_tools and has_images "
    "describe the request's FORMAT, not its content: treat either as evidence of intent or risk only when the "
    "routing criteria above explicitly ask you to condition on tool or image presence; otherwise judge the request "
    "using \"text\" alone. You must choose exactly one of these models: ";
constexpr const char* kClassifierPromptText =
    "The user message is a JSON object describing the request to route: {\"text\": latest user turn only, "
    "\"chars\": byte length of text, \"metadata\": caller routing hints}. Judge the request using \"text\" against "
    "the routing criteria above. You must choose exactly one of these models: ";
// chosen_label accepts exactly these two keys and a rationale that is not blank, so a change to
// the requested form needs the same change there.
constexpr const char* kPromptTail =
    ". Respond with ONLY a JSON object of the form {\"model\": \"<one of the listed names>\", \"rationale\": "
    "\"<one short sentence>\"} and no other text.";

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Labels are put in a set first, so a repeated label counts once. With equal sizes, finding each
// scored label among the wanted ones proves the sets equal: labels {a, b} against scores {a, c}
// have two each, but c is not wanted, so the result is false.
bool covers_label_set(const Scores& scores, const std::vector<std::string>& labels) {
    const std::set<std::string> wanted(labels.begin(), labels.end());
    if (scores.size() != wanted.size()) return false;
    for (const auto& [label, score] : scores)
        if (wanted.count(label) == 0) return false;
    return true;
}

double check_probability(const json& value) {
    if (!value.is_number()) throw std::runtime_error("systemone answer holds a non-numeric probability");
    const double p = value.get<double>();
    // NaN compares false with both bounds, so only the isfinite test stops it. There is no
    // rounding tolerance: 1.0001 is refused, while 0 and 1 themselves pass.
    if (!std::isfinite(p) || p < 0.0 || p > 1.0)
        throw std::runtime_error("systemone answer probability is outside [0, 1]");
    return p;
}

std::size_t level_index(const std::string& key, std::size_t levels) {
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("systemone answer key '" + key + "' is not a level index");
    // Leading zeros are dropped before the length is judged, so "007" becomes "7" and "000", which
    // has no significant digit, becomes "0".
    const std::size_t significant = key.find_first_not_of('0');
    const std::string digits = significant == std::string::npos ? "0" : key.substr(significant);
    // The length test must come first: at most nine digits means at most 999999999, which fits
    // even a 32-bit unsigned long, so stoul cannot throw. With three levels, "2" passes and "3" is
    // refused; with no levels every key is refused.
    if (digits.size() > 9 || std::stoul(digits) >= levels)
        throw std::out_of_range("systemone answer level index '" + key + "' is out of range");
    return std::stoul(digits);
}

double squared_norm(const std::vector<float>& v) {
    double sum = 0.0;
    // Each component is widened before multiplying, because the square of a large float can exceed
    // the float range but fits a double.
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    return sum;
}

// Nothing when the vectors cannot be compared.
std::optional<double> cosine(const std::vector<float>& p, const std::vector<float>& q) {
    // An empty p is caught as well, since its size then differs from that of a non-empty q.
    if (q.empty() || p.size() != q.size()) return std::nullopt;
    const double pp = squared_norm(p);
    const double qq = squared_norm(q);
    // Written as a negated comparison so that a NaN norm is refused along with zero, which would
    // otherwise be a divisor.
    if (!(pp > 0.0) || !(qq > 0.0)) return std::nullopt;
    double dot = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) dot += static_cast<double>(p[i]) * static_cast<double>(q[i]);
    // For (3, 4) and (4, 3) both squared norms are 25 and the dot product is 24, giving 24 / (5 *
    // 5) = 0.96. Taking the roots separately keeps the product of the two norms from overflowing.
    return dot / (std::sqrt(pp) * std::sqrt(qq));
}

ClassifierResult failed_without_text() {
    ClassifierResult result;
    result.ok = false;
    return result;
}

// What `classify` gives, or the failed result of its failure, with the
// failure's text: not logged, but kept for the decision's trace, so that a
// judge that cannot run is no silent "no". A residency conflict goes on up.
template <typename Classify>
ClassifierResult result_or_failure(const Classify& classify) {
    try {
        return classify();
    } catch (const RouterResidencyConflictException&) {
        // This handler has to stand before the general ones, which would turn the conflict into an
        // ordinary failed result.
        throw;
    } catch (const std::exception& e) {
        return failed_classifier_result(e.what());
    } catch (...) {
        return failed_without_text();
    }
}

// The choice of an LLM judge's answer: {"model": one of the labels,
// "rationale": a text not blank} and nothing more, else no choice.
ClassifierResult chosen_label(const json& answer, const std::vector<std::string>& labels) {
    ClassifierResult result;
    // Size two plus both keys present rules out any extra key: an answer that adds "confidence"
    // has size three and gives no choice. No choice means empty scores, not a failed result.
    if (!answer.is_object() || answer.size() != 2 || !answer.contains("model") || !answer["model"].is_string() ||
        !answer.contains("rationale") || !answer["rationale"].is_string())
        return result;
    const std::string rationale = utils::trim(answer["rationale"].get<std::string>());
    const std::string chosen = answer["model"].get<std::string>();
    // The model name is compared exactly, without trimming or case folding; only the rationale is
    // trimmed.
    if (rationale.empty() || std::find(labels.begin(), labels.end(), chosen) == labels.end()) return result;
    result.scores[chosen] = 1.0;
    result.rationale = rationale;
    return result;
}

}  // namespace

ClassifierResult ModelBackedClassifier::classify(const ClassifierInput& input) const {
    if (!configured(input.services)) return failed_classifier_result(not_configured_text());
    ClassifierResult result;
    try {
        result = score(input);
    } catch (const RouterResidencyConflictException&) {
        throw;
    } catch (const std::exception& e) {
        log_classifier_failure(type(), id(), model(), e.what(), failures_);
        return failed_classifier_result(e.what());
    } catch (...) {
        log_classifier_failure(type(), id(), model(), "unknown exception", failures_);
        return failed_classifier_result("unknown exception");
    }
    // An empty mismatch text switches the comparison off, as for ModelClassifier, whose labels
    // come from the model. The check runs before the truncation policy, so a wrong label set is
    // the failure reported even when the input was also cut.
    if (const std::string mismatch = mismatch_text(); !mismatch.empty() && !covers_label_set(result.scores, labels())) {
        log_classifier_failure(type(), id(), model(), mismatch, failures_);
        ClassifierResult failed = failed_classifier_result(mismatch);
        // The failed result is built afresh, so the backend's truncation report has to be carried
        // over by hand.
        failed.truncated = result.truncated;
        return failed;
    }
    return apply_truncation_policy(std::move(result));
}

ClassifierResult ModelBackedClassifier::apply_truncation_policy(ClassifierResult result) const {
    if (!result.ok) return result;
    if (!fail_on_truncation_) {
        // Comparing the optional with true leaves out both "not cut" and "not reported", so only a
        // confirmed cut is logged; the scores are used in all three cases.
        if (result.truncated == true) log_truncated_score_used(type(), id(), model(), truncations_);
        return result;
    }
    // Tests whether a report exists, not its value. Under the strict policy silence counts as
    // failure, and only an explicit false reaches the last return.
    if (!result.truncated) {
        log_classifier_failure(type(), id(), model(), kUnreportedTruncation, truncations_);
        return failed_classifier_result(kUnreportedTruncation);
    }
    if (*result.truncated) {
        log_classifier_failure(type(), id(), model(), kReportedTruncation, truncations_);
        ClassifierResult failed = failed_classifier_result(kReportedTruncation);
        failed.truncated = true;
        return failed;
    }
    return result;
}

ModelClassifier::ModelClassifier(ClassifierFields fields, bool fail_on_truncation)
    : ModelBackedClassifier(std::move(fields), fail_on_truncation) {
    // Reads model() rather than the parameter, which has already been moved into the base class.
    if (model().empty()) refuse("classifier requires model");
}

ClassifierResult ModelClassifier::score(const ClassifierInput& input) const {
    ClassifierScores scores = input.services.classify(model(), input.features.text);
    return ClassifierResult{.scores = std::move(scores.scores), .truncated = scores.truncated};
}

ZeroShotClassifier::ZeroShotClassifier(ClassifierFields fields, bool fail_on_truncation)
    : ModelBackedClassifier(std::move(fields), fail_on_truncation) {
    if (model().empty()) refuse("zero_shot classifier requires model");
    // These labels are both what score sends and what classify compares the answer with.
    if (labels().empty())
        refuse(
            "zero_shot classifier requires at least one label; the model has no label set of its own to fall back "
            "on");
}

ClassifierResult ZeroShotClassifier::score(const ClassifierInput& input) const {
    ClassifierScores scores = input.services.zero_shot_classify(model(), input.features.text, labels());
    return ClassifierResult{.scores = std::move(scores.scores), .truncated = scores.truncated};
}

SystemOneClassifier::SystemOneClassifier(ClassifierFields fields, nlohmann::ordered_json question,
                                         bool fail_on_truncation)
    : ModelBackedClassifier(std::move(fields), fail_on_truncation), question_(std::move(question)) {
    if (model().empty()) refuse("systemone classifier requires model");
}

ClassifierResult SystemOneClassifier::score(const ClassifierInput& input) const {
    const json answer = input.services.systemone(model(), input.features.text, question_);
    ClassifierResult result{.scores = systemone_answer_scores(answer, question_.value("type", ""), labels())};
    // A missing or non-boolean "truncated" leaves the report unset, which apply_truncation_policy
    // treats as a failure when fail_on_truncation_ is set.
    if (answer.is_object() && answer.contains("truncated") && answer["truncated"].is_boolean())
        result.truncated = answer["truncated"].get<bool>();
    return result;
}

// A missing key or bad value throws, and classify turns that into a failed result. The sum of the
// probabilities is not checked. Completeness is left to the later label-set check: for levels low,
// mid, high, the answer {"0": 0.1, "2": 0.9} gives low 0.1 and high 0.9 here, then fails there
// because mid is absent.
Scores systemone_answer_scores(const json& answer, const std::string& question_type,
                               const std::vector<std::string>& labels) {
    if (question_type == "noul") {
        const double p = check_probability(answer.at("noul"));
        // The classifier's labels must be exactly "true" and "false" for this pair to pass the
        // label-set check; p = 0.75 gives 0.75 and 0.25.
        return {{"true", p}, {"false", 1.0 - p}};
    }
    const json& probabilities = answer.at("probabilities");
    if (!probabilities.is_object()) throw std::runtime_error("systemone answer has no probabilities object");
    Scores scores;
    for (const auto& [key, value] : probabilities.items()) {
        if (question_type == "score") {
            const std::size_t index = level_index(key, labels.size());
            scores[labels[index]] = check_probability(value);
        } else {
            scores[key] = check_probability(value);
        }
    }
    return scores;
}

LlmClassifier::LlmClassifier(ClassifierFields fields, std::string prompt, bool from_router)
    : Classifier(std::move(fields)), prompt_(std::move(prompt)), from_router_(from_router) {
    if (model().empty()) refuse("llm classifier requires model");
    if (prompt_.empty()) refuse("llm classifier requires prompt");
    if (labels().empty()) refuse("llm classifier requires at least one label (candidate)");
}

std::string LlmClassifier::user_message(const RoutingFeatures& features) const {
    // This json type keeps its keys sorted, so the order of insertion does not affect the text
    // sent. "metadata" starts as an empty object and is therefore present even when the request
    // has no hints.
    json message = {{"chars", features.chars}, {"metadata", json::object()}, {"text", features.text}};
    for (const auto& [key, value] : features.metadata) message["metadata"][key] = value;
    if (from_router_) {
        message["has_images"] = features.has_images;
        message["has_tools"] = features.has_tools;
    }
    // Text that is not UTF-8 cannot be written, and fails the classification.
    return message.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string LlmClassifier::system_prompt() const {
    std::string candidates;
    for (const std::string& label : labels()) candidates += (candidates.empty() ? "" : ", ") + label;
    // The policy's prompt must come first, because the fixed text refers to the routing criteria
    // "above". Labels a and b end up as "a, b" between that text and the tail.
    return prompt_ + "\n\n" + (from_router_ ? kRouterPromptText : kClassifierPromptText) + candidates + kPromptTail;
}

ClassifierResult LlmClassifier::classify(const ClassifierInput& input) const {
    if (!input.services.chat) return failed_without_text();
    return result_or_failure([&] {
        // Both messages are built inside the guarded call, so a text that cannot be serialized
        // becomes a failed result too. A reply that is not JSON is different: it parses to null,
        // and chosen_label makes that no choice.
        const std::string reply = input.services.chat(model(), system_prompt(), user_message(input.features));
        return chosen_label(parse_llm_answer(reply), labels());
    });
}

json parse_llm_answer(const std::string& reply) {
    std::string text = utils::trim(reply);
    if (text.size() > 2 && text.compare(0, 3, "```") == 0) {
        const std::size_t line_feed = text.find('\n');
        const std::size_t closing = text.rfind("```");
        // Everything up to the first line feed, such as a language tag, is skipped. An unclosed
        // fence is refused here: in "```json" followed by a line feed and "{}", rfind finds the
        // opening fence at 0 while the line feed is at 7. A fence written on a single line is
        // refused as well.
        if (line_feed == std::string::npos || line_feed >= closing) return nullptr;
        // Any text after the closing fence makes the whole reply invalid.
        if (!utils::trim(text.substr(closing + 3)).empty()) return nullptr;
        text = utils::trim(text.substr(line_feed + 1, closing - line_feed - 1));
    }
    // A model's text is read within the bound of every JSON the server reads.
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting)) return nullptr;
    // Passing false turns parse exceptions off; malformed text comes back as a discarded value,
    // which the next line maps to null.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

SemanticSimilarityClassifier::SemanticSimilarityClassifier(ClassifierFields fields,
                                                           std::vector<ConceptPhrases> reference_phrases)
    : Classifier(std::move(fields)), reference_phrases_(std::move(reference_phrases)) {
    if (model().empty()) refuse("semantic_similarity classifier requires model");
    if (reference_phrases_.empty()) refuse("semantic_similarity classifier requires reference_phrases");
}

const SemanticSimilarityClassifier::Vectors& SemanticSimilarityClassifier::reference_embeddings(
    const ClassifierServices& services) const {
    // The lock is held through the embedding calls, so concurrent first requests wait for one fill
    // instead of each making their own. The returned reference is read after unlocking, which
    // depends on cache_ not being written again once it is ready.
    std::lock_guard lock(cache_mutex_);
    if (cache_ready_) return cache_;
    // Filled locally so that an exception part way leaves the cache untouched and the next request
    // tries again from the start. Entries follow the order of reference_phrases_, because classify
    // pairs the two by index.
    Vectors vectors;
    for (const ConceptPhrases& entry : reference_phrases_) {
        std::vector<std::vector<float>>& phrases = vectors.emplace_back();
        for (const std::string& phrase : entry.phrases) phrases.push_back(services.embeddings(model(), phrase));
    }
    cache_ = std::move(vectors);
    cache_ready_ = true;
    return cache_;
}

ClassifierResult SemanticSimilarityClassifier::classify(const ClassifierInput& input) const {
    if (!input.services.embeddings) return failed_without_text();
    return result_or_failure([&] {
        const Vectors& references = reference_embeddings(input.services);
        const std::vector<float> query = input.services.embeddings(model(), input.features.text);
        ClassifierResult result;
        for (std::size_t c = 0; c < reference_phrases_.size(); ++c) {
            // Starting at zero sets the lower bound: similarities of -0.2 and 0.64 give 0.64,
            // while a concept with only negative ones, or with no phrases, scores 0.
            double best = 0.0;
            for (const std::vector<float>& phrase : references[c]) {
                const std::optional<double> similarity = cosine(phrase, query);
                // One phrase that cannot be compared, for instance because its vector length
                // differs from the query's, fails the whole classification, not just its concept.
                if (!similarity) return failed_without_text();
                best = std::max(best, *similarity);
            }
            // Rounding can lift the cosine of parallel vectors slightly above 1, so it is capped
            // to keep scores within 0 to 1.
            result.scores[reference_phrases_[c].name] = std::min(best, 1.0);
        }
        return result;
    });
}

}  // namespace nimbo
