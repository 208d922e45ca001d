#pragma once
// The state of one policy evaluation and the classifier band condition.
// EvaluationContext belongs to one call of CompiledRoutePolicy::route: it runs
// each classifier at most once (by id, failures included), lower-cases the
// latest user text at most once, and collects the trace of evaluated leaves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/route_decision.h"
#include "server/routing_policy/classifier_services.h"
#include "server/routing_policy/conditions.h"
#include "server/routing_policy/route_policy.h"

namespace nimbo {

class Classifier;
struct RoutingFeatures;

struct EvaluationContext {
    const RoutingFeatures* features = nullptr;
    const ClassifierServices* services = nullptr;
    bool trace_enabled = false;
    std::map<std::string, ClassifierResult> score_cache{};  // classifier id to its result
    std::vector<RouteTraceEntry> trace{};
    std::optional<std::string> lowered_latest_text{};

    // Appends {condition, result} when tracing; nothing otherwise.
    void record(const std::string& condition, bool result);
    // The latest user text with A-Z lowered, made on first use.
    const std::string& lowered_text();
};

// True when the classifier's score for the label (else its default label,
// else its only score, else 0) lies within the inclusive bounds; a failed
// classification gives true only with on_error match_true.
class ClassifierBandCondition final : public Condition {
public:
    // Without bounds the lower bound is 0.5. Throws std::invalid_argument for
    // a null classifier or a lower bound above the upper one.
    ClassifierBandCondition(std::shared_ptr<const Classifier> classifier, std::optional<std::string> label,
                            std::optional<double> min_score, std::optional<double> max_score);
    bool evaluate(EvaluationContext& context) const override;
    // The classifier's result for this evaluation, classifying on first use.
    const ClassifierResult& score_for(EvaluationContext& context) const;

private:
    double chosen_score(const ClassifierResult& result) const;

    const std::shared_ptr<const Classifier> classifier_;
    const std::optional<std::string> label_;
    const std::optional<double> min_score_;
    const std::optional<double> max_score_;
};

// The rule's target, id and outputs; the trace moves in only when tracing.
RouteDecision make_rule_decision(const RuleSpec& rule, bool trace_enabled, std::vector<RouteTraceEntry>& trace);
// The model with no rule, default_used and {} outputs.
RouteDecision make_default_decision(const std::string& model, bool trace_enabled, std::vector<RouteTraceEntry>& trace);

// The classifiers' models without empty names and repeats, ascending.
std::vector<std::string> referenced_classifier_models(const ClassifierMap& classifiers);

}  // namespace nimbo
