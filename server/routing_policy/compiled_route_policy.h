#pragma once
// The evaluable form of one routing policy: every rule's match expression
// compiled into a Condition, with the classifier and cost services the
// evaluation calls. route() tries the rules in order; the first that holds
// names the candidate, none gives the default model. A failure while the
// rules run fails open to the default model, and the decision says why (a
// "fail_open" trace entry, traced or not) so that a client can see it.
// Immutable once built; route() keeps its state in an EvaluationContext, so
// concurrent requests evaluate one policy without locks.

#include <string>
#include <vector>

#include "server/core/route_decision.h"
#include "server/routing_policy/classifier_services.h"
#include "server/routing_policy/conditions.h"
#include "server/routing_policy/cost_services.h"
#include "server/routing_policy/route_policy.h"

namespace nimbo {

struct RoutingFeatures;

class CompiledRoutePolicy {
public:
    // Compiles every rule; the compiler's std::invalid_argument passes.
    CompiledRoutePolicy(RoutePolicySpec spec, ClassifierServices services, CostServices costs);

    // Only RouterResidencyConflictException leaves it; `trace` fills the
    // decision's trace with every evaluated leaf.
    RouteDecision route(const RoutingFeatures& features, bool trace) const;

    const RoutePolicySpec& spec() const { return spec_; }

private:
    void attach_estimated_cost(RouteDecision& decision) const;

    const RoutePolicySpec spec_;
    const ClassifierServices services_;
    const CostServices costs_;
    std::vector<ConditionPtr> conditions_;  // one per rule, in rule order
};

// The trace entry of a decision that failed open: {"condition": "fail_open",
// "result": false, "error": why}, the text cut to 256 bytes.
RouteTraceEntry fail_open_entry(const std::string& why);

// Writes a fail-open warning of the collection ("" for a policy under test)
// under the tag: the first always, then at most one a minute with the running count.
void log_fail_open(const char* tag, const std::string& collection, const std::string& message);

}  // namespace nimbo
