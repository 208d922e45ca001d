#pragma once
// The routing policy document of a "collection.router" model, and its parse.
// parse_route_policy checks a whole document (top level, schema version,
// components, candidates, default model, the LLM router shorthand, classifier
// entries and rules with their match expressions) and refuses the first fault
// with std::invalid_argument whose message starts with the path of the member
// at fault ("collection.version", "routing.rules[2].match"). Messages quote
// names as written; comparisons use resolved names. Objects are examined in
// ascending byte order of their keys, which fixes the fault reported first.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/model_type.h"
#include "server/models/artifacts/registry_repository.h"

namespace nimbo {

class Classifier;
class CompiledRoutePolicy;

// Classifier id to its compiled classifier, shared by every copy of a policy.
using ClassifierMap = std::map<std::string, std::shared_ptr<const Classifier>>;

enum class MatchOp : int { Leaf = 0, All = 1, Any = 2, Not = 3 };

// One node of a validated match expression.
struct MatchExpr {
    MatchOp op = MatchOp::Leaf;
    std::vector<MatchExpr> children{};  // operands of all/any, the one of not; empty for a leaf
    nlohmann::json leaf{};              // a leaf: a copy of its object; null otherwise
};

struct RuleSpec {
    std::string id{};  // as written
    MatchExpr match{};
    std::string route_to{};                             // resolved
    nlohmann::json outputs = nlohmann::json::object();  // {} when absent
};

struct RoutePolicySpec {
    std::vector<std::string> candidates{};  // resolved, in document order
    std::string default_model{};            // resolved
    std::vector<RuleSpec> rules{};          // document order, or the generated ones
    ClassifierMap classifiers{};
    // The classifiers' models, without empty names and repeats, ascending.
    std::vector<std::string> helper_models{};
};

// What the caller tells the parse about model names. Empty members skip the
// checks that read them.
struct RoutePolicyHooks {
    // The resolved name of a name as written; nothing when it names no model.
    // Empty member: names resolve to themselves.
    std::function<std::optional<std::string>(const std::string& name)> resolve_name{};
    // The kind of a resolved name; nothing when it is not known.
    std::function<std::optional<ModelType>(const std::string& name)> model_type{};
    std::function<bool(const std::string& name)> is_zero_shot_model{};
    std::function<bool(const std::string& name)> is_systemone_model{};
    // Why the model cannot be loaded; empty when it can.
    std::function<std::string(const std::string& name)> load_problem{};
    // Every candidate, default model, rule target and classifier model must be
    // among the resolved components; false: missing components give none.
    bool require_declared_components = true;
};

// The facts of a name from a fallback lookup, used when the primary gives none.
using RoutingFactsLookup = std::function<std::optional<models::RoutingModelFacts>(const std::string& name)>;

// Hooks over a model set: names resolve through `resolve` (a name it gives no
// value for resolves to itself), facts come from `primary`, else `fallback`,
// else there are none (then no type, no flags and no problem).
RoutePolicyHooks init_registry_hooks(std::function<std::optional<std::string>(const std::string&)> resolve,
                                     RoutingFactsLookup primary, RoutingFactsLookup fallback);

// Checks the document and builds its spec. When `effective_routing` is given
// it receives, after every check passed, the routing section as evaluated:
// the section as written, or with "routing.router" expanded.
RoutePolicySpec parse_route_policy(const nlohmann::json& document, const RoutePolicyHooks& hooks,
                                   nlohmann::json* effective_routing = nullptr);

// "version", "model_name", "recipe", "components", "models", "routing".
const std::set<std::string>& route_policy_top_level_keys();

// A copy of the routing section without "router" and with one "llm" classifier
// "__router" over the candidates and one rule "__route_<i>" per candidate.
nlohmann::json expand_llm_router(const nlohmann::json& routing);

// The entries of the effective section checked against the components and the
// hooks, each with "model" resolved; [] without "classifiers".
nlohmann::json parse_classifier_entries(const nlohmann::json& routing, const std::set<std::string>& components,
                                        const RoutePolicyHooks& hooks);

// The rules of the effective section; their targets must be among the policy's candidates.
std::vector<RuleSpec> parse_rules(const nlohmann::json& routing, const RoutePolicySpec& spec,
                                  const ClassifierMap& classifiers, const std::set<std::string>& components,
                                  const RoutePolicyHooks& hooks);

// One match expression at `path`, `depth` levels below its rule's "match".
MatchExpr parse_match_expression(const nlohmann::json& expression, const ClassifierMap& classifiers,
                                 const std::string& path, int depth);

// The collection check of a "collection.router" definition: the definition
// reduced to the document keys, parsed and compiled with no model services.
// Throws std::invalid_argument "Invalid collection.router routing policy: "
// followed by the refusal.
std::shared_ptr<const CompiledRoutePolicy> validate_router_collection(const nlohmann::json& definition,
                                                                      const RoutePolicyHooks& hooks);

// The policy stored with a router collection when the model set is composed:
// the document parsed and compiled with no model services; refusals pass.
std::shared_ptr<const CompiledRoutePolicy> compile_route_policy_document(const nlohmann::json& document,
                                                                         const RoutePolicyHooks& hooks);

// Lets the model set compile the policies of its router collections (with its
// own names and facts) and read the helper models they name. The server calls
// it once, before it builds the model manager.
void install_route_policy_parser();

}  // namespace nimbo
