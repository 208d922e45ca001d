/*
 * Compiles the policy's rules once, then answers each request by walking the conditions in rule
 * order and stopping at the first that holds. A matched rule and the default model both go through
 * the cost step before they are returned. An exception from a rule ends the walk and leads to the
 * default model with a throttled warning, except for a residency conflict, which goes on to the
 * caller.
 */
#include "server/routing_policy/compiled_route_policy.h"

#include <map>
#include <memory>
#include <mutex>

#include "server/routing_policy/evaluation.h"
#include "server/routing_policy/routing_features.h"
#include "server/service_errors.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// One throttle per collection for the life of the process.
LogThrottle& fail_open_throttle(const std::string& collection) {
    // The returned reference outlives the lock. That works because nothing erases an entry, and
    // each throttle sits on the heap behind its unique_ptr, so its address holds while other
    // collections are added.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<LogThrottle>> throttles;  // guarded by mutex
    std::lock_guard lock(mutex);
    std::unique_ptr<LogThrottle>& throttle = throttles[collection];
    if (!throttle) throttle = std::make_unique<LogThrottle>();
    return *throttle;
}

}  // namespace

CompiledRoutePolicy::CompiledRoutePolicy(RoutePolicySpec spec, ClassifierServices services, CostServices costs)
    : spec_(std::move(spec)), services_(std::move(services)), costs_(std::move(costs)) {
    // Reads spec_, since the initialiser list has already moved from the parameter. conditions_[i]
    // must belong to spec_.rules[i], because route() uses one index for both.
    const LeafFactory factory = make_leaf_condition(spec_.classifiers, deterministic_leaf_factories());
    conditions_.reserve(spec_.rules.size());
    for (const RuleSpec& rule : spec_.rules) conditions_.push_back(compile_match_expression(rule.match, factory, 0));
}

RouteDecision CompiledRoutePolicy::route(const RoutingFeatures& features, bool trace) const {
    EvaluationContext context{.features = &features, .services = &services_, .trace_enabled = trace};
    std::string failure;
    try {
        for (std::size_t i = 0; i < conditions_.size(); ++i) {
            if (!conditions_[i]->evaluate(context)) continue;
            RouteDecision decision = make_rule_decision(spec_.rules[i], trace, context.trace);
            attach_estimated_cost(decision);
            return decision;
        }
    } catch (const RouterResidencyConflictException&) {
        // Comes first, or the handlers below would turn the conflict into a default decision.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
        log_fail_open("Routing", features.model,
                      "Routing policy evaluation threw; failing open to '" + spec_.default_model + "': " + failure);
    } catch (...) {
        failure = "unknown exception";
        log_fail_open(
            "Routing", features.model,
            "Routing policy evaluation threw an unknown exception; failing open to '" + spec_.default_model + "'");
    }
    RouteDecision decision = make_default_decision(spec_.default_model, trace, context.trace);
    // Appended after make_default_decision() has set the trace, so it follows the leaves recorded
    // before the failure and does not depend on the trace flag.
    if (!failure.empty()) decision.trace.push_back(fail_open_entry(failure));
    attach_estimated_cost(decision);
    return decision;
}

void CompiledRoutePolicy::attach_estimated_cost(RouteDecision& decision) const {
    if (!costs_.cost_of) return;
    // An estimate in the rule's own outputs wins, and no lookup is made.
    if (decision.outputs.is_object() && decision.outputs.contains("estimated_cost")) return;
    CostInfo cost;
    try {
        cost = costs_.cost_of(decision.route_to);
    } catch (const std::exception& e) {
        log_cost_of_failure_once(decision.route_to, e.what());
        return;
    } catch (...) {
        log_cost_of_failure_once(decision.route_to, "unknown exception");
        return;
    }
    nlohmann::json estimate = cost_info_to_json(cost);
    if (estimate.is_null() || estimate.empty()) return;
    // Outputs that are not an object are replaced, because a string key cannot be set on, say, an
    // array.
    if (!decision.outputs.is_object()) decision.outputs = nlohmann::json::object();
    decision.outputs["estimated_cost"] = std::move(estimate);
}

RouteTraceEntry fail_open_entry(const std::string& why) {
    return RouteTraceEntry{.condition = "fail_open", .result = false, .error = failed_classifier_result(why).error};
}

void log_fail_open(const char* tag, const std::string& collection, const std::string& message) {
    const LogThrottle::Verdict verdict = fail_open_throttle(collection).should_log();
    if (!verdict.log) return;
    // With a count of 1 the message stands alone; with 7 it ends in " [7 failures]".
    const std::string count = verdict.count == 1 ? "" : " [" + std::to_string(verdict.count) + " failures]";
    LOG_WARNING(tag) << log::printable(message + count);
}

}  // namespace nimbo
