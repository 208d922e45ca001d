/*
 * Carries the state of one evaluation, namely the lowered text, the classifier scores and the
 * trace, in a context so that the shared conditions stay unchanged. A classifier band gets its
 * result through the context's cache, picks one score from it, tests that against its bounds and
 * records the outcome. The decision builders then take the trace over from the context.
 */
#include "server/routing_policy/evaluation.h"

#include <set>
#include <stdexcept>

#include "server/routing_policy/classifiers.h"
#include "server/routing_policy/routing_features.h"
#include "server/service_errors.h"
#include "server/utils/log/log.h"

namespace nimbo {

void EvaluationContext::record(const std::string& condition, bool result) {
    if (trace_enabled) trace.push_back(RouteTraceEntry{.condition = condition, .result = result});
}

const std::string& EvaluationContext::lowered_text() {
    // Computed at first use and kept, so several keyword leaves share one pass and a request that
    // meets none pays nothing. Bytes outside A to Z stay as they are, which leaves UTF-8 sequences
    // intact.
    if (!lowered_latest_text) {
        std::string text = features->text;
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        lowered_latest_text = std::move(text);
    }
    return *lowered_latest_text;
}

// The lower bound of 0.5 applies only if neither bound is given. With just a max_score of 0.3 the
// lower end stays open and 0.1 matches; a default of 0.5 there would exceed the maximum.
ClassifierBandCondition::ClassifierBandCondition(std::shared_ptr<const Classifier> classifier,
                                                 std::optional<std::string> label, std::optional<double> min_score,
                                                 std::optional<double> max_score)
    : classifier_(std::move(classifier)),
      label_(std::move(label)),
      min_score_(!min_score && !max_score ? std::optional<double>(0.5) : min_score),
      max_score_(max_score) {
    if (!classifier_) throw std::invalid_argument("classifier condition requires a classifier");
    if (min_score_ && max_score_ && *min_score_ > *max_score_)
        throw std::invalid_argument("classifier condition min_score cannot exceed max_score");
}

const ClassifierResult& ClassifierBandCondition::score_for(EvaluationContext& context) const {
    const std::string& id = classifier_->id();
    // Keyed by classifier id, so several bands over one classifier, even with different labels,
    // cost one call per context. Failures are stored as well and not retried.
    if (const auto cached = context.score_cache.find(id); cached != context.score_cache.end()) return cached->second;
    ClassifierResult result;
    try {
        result = classifier_->classify(ClassifierInput{*context.features, *context.services});
    } catch (const RouterResidencyConflictException&) {
        // Has to come ahead of the handlers below, which would store the conflict as a failed
        // score.
        throw;
    } catch (const std::exception& e) {
        LOG_WARNING("Routing") << "Classifier '" << id << "' threw during evaluation: " << log::printable(e.what());
        result = failed_classifier_result(e.what());
    } catch (...) {
        LOG_WARNING("Routing") << "Classifier '" << id << "' threw an unknown exception during evaluation";
        result = failed_classifier_result("unknown exception");
    }
    return context.score_cache.emplace(id, std::move(result)).first->second;
}

double ClassifierBandCondition::chosen_score(const ClassifierResult& result) const {
    const auto score_of = [&result](const std::string& label) {
        const auto it = result.scores.find(label);
        return it == result.scores.end() ? 0.0 : it->second;
    };
    // The leaf's label comes first, then the classifier's default, then a sole score. With scores
    // holding only "code" at 0.8, the label "chat" reads as 0.0.
    if (label_) return score_of(*label_);
    if (classifier_->default_label()) return score_of(*classifier_->default_label());
    if (result.scores.size() == 1) return result.scores.begin()->second;
    return 0.0;
}

bool ClassifierBandCondition::evaluate(EvaluationContext& context) const {
    const ClassifierResult& result = score_for(context);
    bool matched = false;
    std::optional<double> score;
    if (result.ok) {
        score = chosen_score(result);
        // Both bounds are inclusive and an absent one does not restrict: with 0.4 to 0.6, a score
        // of 0.6 matches and 0.61 does not.
        matched = !(min_score_ && *score < *min_score_) && !(max_score_ && *score > *max_score_);
    } else {
        // A failed classifier has no score to test, so its on_error setting decides.
        matched = classifier_->on_error() == OnError::MatchTrue;
    }
    if (!context.trace_enabled) return matched;
    RouteTraceEntry entry{.condition = "classifier:" + classifier_->id(),
                          .score = score,
                          .result = matched,
                          .label = label_.value_or(""),
                          .truncated = result.truncated};
    // Left out when the leaf's own label is not among the scores, as the rationale would then
    // explain a score the result does not hold.
    if (result.ok && !result.rationale.empty() && (!label_ || result.scores.count(*label_) != 0))
        entry.rationale = result.rationale;
    if (!result.ok) entry.error = result.error;
    context.trace.push_back(std::move(entry));
    return matched;
}

RouteDecision make_rule_decision(const RuleSpec& rule, bool trace_enabled, std::vector<RouteTraceEntry>& trace) {
    RouteDecision decision{
        .route_to = rule.route_to, .matched_rule = rule.id, .default_used = false, .outputs = rule.outputs};
    // Moves the entries out, so the context's trace must not be relied on afterwards.
    if (trace_enabled) decision.trace = std::move(trace);
    return decision;
}

RouteDecision make_default_decision(const std::string& model, bool trace_enabled, std::vector<RouteTraceEntry>& trace) {
    RouteDecision decision{
        .route_to = model, .matched_rule = "", .default_used = true, .outputs = nlohmann::json::object()};
    if (trace_enabled) decision.trace = std::move(trace);
    return decision;
}

std::vector<std::string> referenced_classifier_models(const ClassifierMap& classifiers) {
    // The set drops duplicates and sorts: two classifiers on one model yield it once.
    std::set<std::string> models;
    for (const auto& [id, classifier] : classifiers)
        if (classifier && !classifier->model().empty()) models.insert(classifier->model());
    return {models.begin(), models.end()};
}

}  // namespace nimbo
