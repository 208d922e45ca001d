/*
 * Turns the JSON document of a router collection into a RoutePolicySpec and wraps that in a
 * shared, const CompiledRoutePolicy. parse_route_policy runs its steps in a fixed order because
 * later ones use earlier results: components feed the candidate check, candidates feed the default
 * model and the rules, and classifiers feed the rules and the helper model list. A "router"
 * section is first rewritten into ordinary classifiers and rules, so one path handles both forms.
 * Model names and facts come in through RoutePolicyHooks, and install_route_policy_parser hands
 * the parse to the model set as a callback.
 */
#include "server/routing_policy/route_policy.h"

#include <stdexcept>

#include "server/models/store/composition.h"
#include "server/models/store/store.h"
#include "server/recipes/recipe_catalog.h"
#include "server/routing_policy/classifier_services.h"
#include "server/routing_policy/classifier_specs.h"
#include "server/routing_policy/compiled_route_policy.h"
#include "server/routing_policy/evaluation.h"
#include "server/routing_policy/policy_document_checks.h"
#include "server/routing_policy/policy_limits.h"

namespace nimbo {

namespace {

using nlohmann::json;
using namespace policy_document;

// Both forms of the section pass this list; that "router" excludes "classifiers" and "rules" is
// enforced in expand_llm_router.
const std::set<std::string>& routing_keys() {
    static const std::set<std::string> keys = {"candidates", "default_model", "router", "classifiers", "rules"};
    return keys;
}

const std::set<std::string>& router_keys() {
    static const std::set<std::string> keys = {"type", "model", "prompt"};
    return keys;
}

// The two tests give different messages: "2.1" has major "2" and fails the first, while "1.2" has
// major "1" and fails the second. Without a dot, find gives npos and substr keeps the whole
// string, so "1" passes both.
void check_schema_version(const json& document) {
    const std::string version = require_string(document, "version", "collection");
    const std::string major = version.substr(0, version.find('.'));
    if (major != "1")
        refuse("Unsupported collection.router schema major '" + major + "' from version '" + version +
               "'; supported major is '1'");
    if (version != "1")
        refuse("Unsupported collection.router schema version '" + version + "'; this parser implements version '1'");
}

void check_recipe(const json& document) {
    if (!backends::is_router_recipe(require_string(document, "recipe", "collection")))
        refuse("collection.recipe must be 'collection.router' for a routing policy");
}

// Repeated names, or two names that resolve to one model, collapse silently in the set. With
// require_declared_components off, a missing, empty or non-array member reads as no components,
// but the entries of a non-empty array are still checked.
std::set<std::string> parse_components(const json& document, const RoutePolicyHooks& hooks) {
    const auto it = document.find("components");
    if (it == document.end()) {
        if (hooks.require_declared_components) refuse("collection.router requires a non-empty components array");
        return {};
    }
    if (!it->is_array() || it->empty()) {
        if (hooks.require_declared_components) refuse("collection.components must be a non-empty array");
        return {};
    }
    std::set<std::string> components;
    for (std::size_t i = 0; i < it->size(); ++i) {
        const std::string path = indexed_path("collection.components", i);
        if (!is_non_empty_string((*it)[i])) refuse(path + " must be a non-empty string");
        components.insert(resolve_component((*it)[i].get<std::string>(), hooks, path));
    }
    return components;
}

std::vector<std::string> parse_candidates(const json& routing, const std::set<std::string>& components,
                                          const RoutePolicyHooks& hooks) {
    const json& list = require_key(routing, "candidates", "routing");
    if (!list.is_array() || list.empty()) refuse("routing.candidates must be a non-empty array");
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string path = indexed_path("routing.candidates", i);
        if (!is_non_empty_string(list[i])) refuse(path + " must be a non-empty string");
        const std::string name = list[i].get<std::string>();
        const std::string resolved = resolve_component(name, hooks, path);
        check_declared_component(resolved, name, components, hooks, path);
        // Duplicates are judged by resolved name: if "a" and "b" both resolve to "m", the later
        // one is refused, with its name quoted as written.
        if (!seen.insert(resolved).second) refuse(path + " duplicates candidate '" + name + "'");
        candidates.push_back(resolved);
    }
    return candidates;
}

// Needs the finished candidate list, whose names are already resolved. refuse throws, so control
// cannot run off the end without a value.
std::string parse_default_model(const json& routing, const std::vector<std::string>& candidates,
                                const std::set<std::string>& components, const RoutePolicyHooks& hooks) {
    const std::string name = require_string(routing, "default_model", "routing");
    const std::string resolved = resolve_component(name, hooks, "routing.default_model");
    check_declared_component(resolved, name, components, hooks, "routing.default_model");
    for (const std::string& candidate : candidates)
        if (candidate == resolved) return resolved;
    refuse("routing.default_model '" + name + "' must be listed in routing.candidates");
}

// The candidate goes in as written, both as label and as target, and the generated rule later
// passes through parse_rules like a hand-written one. Index 2 gives the id "__route_2".
json generated_rule(std::size_t index, const std::string& candidate) {
    return {{"id", "__route_" + std::to_string(index)},
            {"match", {{"classifier", "__router"}, {"label", candidate}, {"min_score", 1.0}}},
            {"route_to", candidate}};
}

// The first lookup that answers supplies the whole record; fields from the two are not merged.
// Each function is tested first because calling an empty std::function throws
// std::bad_function_call.
std::optional<models::RoutingModelFacts> facts_of(const RoutingFactsLookup& primary, const RoutingFactsLookup& fallback,
                                                  const std::string& name) {
    if (primary)
        if (auto facts = primary(name)) return facts;
    if (fallback) return fallback(name);
    return std::nullopt;
}

// Drops members of a definition that are no part of the policy document, so they do not reach the
// top-level key check. A value that is no object goes through unchanged and is left to the parse.
json policy_document_of(const json& definition) {
    if (!definition.is_object()) return definition;
    json document = json::object();
    for (const auto& [key, value] : definition.items())
        if (route_policy_top_level_keys().count(key) != 0) document[key] = value;
    return document;
}

}  // namespace

// The set has two uses: parse_route_policy checks the document's keys against it and
// policy_document_of filters by it, so a key added here affects both.
const std::set<std::string>& route_policy_top_level_keys() {
    static const std::set<std::string> keys = {"version", "model_name", "recipe", "components", "models", "routing"};
    return keys;
}

// Expects "candidates" to have passed parse_candidates, since it reads the array and its strings
// without checks of its own. Candidates "a" and "b" give the labels ["a", "b"], a rule "__route_0"
// to "a" and a rule "__route_1" to "b".
json expand_llm_router(const json& routing) {
    const json& router = routing.at("router");
    check_known_keys(router, router_keys(), "routing.router");
    if (require_string(router, "type", "routing.router") != "llm") refuse("routing.router.type must be 'llm'");
    // The expansion assigns both of these keys, so hand-written entries would be lost if they were
    // let through.
    if (routing.contains("classifiers") || routing.contains("rules"))
        refuse("routing.router cannot be combined with routing.classifiers or routing.rules");
    const std::string model = require_string(router, "model", "routing.router");
    const std::string prompt = require_string(router, "prompt", "routing.router");

    json labels = json::array();
    json rules = json::array();
    for (const json& candidate : routing.at("candidates")) {
        // labels.size() is read before the push below and is therefore this candidate's zero-based
        // position; swapping the two lines would start the ids at 1.
        rules.push_back(generated_rule(labels.size(), candidate.get<std::string>()));
        labels.push_back(candidate);
    }
    json effective = routing;
    effective.erase("router");
    effective["classifiers"] = json::array(
        {{{"id", "__router"}, {"type", "llm"}, {"model", model}, {"prompt", prompt}, {"labels", std::move(labels)}}});
    effective["rules"] = std::move(rules);
    return effective;
}

RoutePolicySpec parse_route_policy(const json& document, const RoutePolicyHooks& hooks, json* effective_routing) {
    check_known_keys(document, route_policy_top_level_keys(), "collection");
    check_schema_version(document);
    check_recipe(document);
    const std::set<std::string> components = parse_components(document, hooks);
    const json& routing = require_key(document, "routing", "collection");
    check_known_keys(routing, routing_keys(), "routing");
    check_route_policy_limits(routing);

    RoutePolicySpec spec;
    spec.candidates = parse_candidates(routing, components, hooks);
    spec.default_model = parse_default_model(routing, spec.candidates, components, hooks);
    const bool from_router = routing.contains("router");
    const json effective = from_router ? expand_llm_router(routing) : routing;
    spec.classifiers = parse_classifiers(parse_classifier_entries(effective, components, hooks), from_router);
    // spec is partly filled at this point: candidates, default model and classifiers are in place,
    // while rules and helper models are still empty.
    spec.rules = parse_rules(effective, spec, spec.classifiers, components, hooks);
    spec.helper_models = referenced_classifier_models(spec.classifiers);
    // Written last, so a refusal leaves the caller's value as it was.
    if (effective_routing) *effective_routing = effective;
    return spec;
}

RoutePolicyHooks init_registry_hooks(std::function<std::optional<std::string>(const std::string&)> resolve,
                                     RoutingFactsLookup primary, RoutingFactsLookup fallback) {
    RoutePolicyHooks hooks;
    hooks.resolve_name = [resolve = std::move(resolve)](const std::string& name) -> std::optional<std::string> {
        if (!resolve) return name;
        std::optional<std::string> resolved = resolve(name);
        // An unknown name stands for itself, so this hook never returns an empty optional.
        return resolved ? resolved : name;
    };
    // This lambda is copied into the four hooks below, so each owns its lookups and none refers to
    // the arguments of this call after it returns.
    const auto facts = [primary = std::move(primary), fallback = std::move(fallback)](const std::string& name) {
        return facts_of(primary, fallback, name);
    };
    hooks.model_type = [facts](const std::string& name) -> std::optional<ModelType> {
        const auto found = facts(name);
        return found ? std::optional<ModelType>(found->model_type) : std::nullopt;
    };
    hooks.is_zero_shot_model = [facts](const std::string& name) {
        const auto found = facts(name);
        return found && found->zero_shot;
    };
    hooks.is_systemone_model = [facts](const std::string& name) {
        const auto found = facts(name);
        return found && found->systemone;
    };
    // A name unknown to both lookups gives an empty reason, which counts as loadable.
    hooks.load_problem = [facts](const std::string& name) {
        const auto found = facts(name);
        return found ? found->unavailable_reason : std::string();
    };
    hooks.require_declared_components = true;
    return hooks;
}

std::shared_ptr<const CompiledRoutePolicy> compile_route_policy_document(const json& document,
                                                                         const RoutePolicyHooks& hooks) {
    return std::make_shared<const CompiledRoutePolicy>(parse_route_policy(document, hooks), ClassifierServices{},
                                                       CostServices{});
}

std::shared_ptr<const CompiledRoutePolicy> validate_router_collection(const json& definition,
                                                                      const RoutePolicyHooks& hooks) {
    try {
        return compile_route_policy_document(policy_document_of(definition), hooks);
    } catch (const std::exception& e) {
        // Catching std::exception gives a type error from the JSON library the same exception type
        // and prefix as a refusal.
        throw std::invalid_argument(std::string("Invalid collection.router routing policy: ") + e.what());
    }
}

void install_route_policy_parser() {
    models::set_route_policy_parser([](const json& document, const models::RoutePolicyHooks& set_hooks) {
        // This adapter is itself a non-empty function, so init_registry_hooks cannot tell that the
        // resolver inside is empty; the test has to be made here.
        auto resolve = [resolve = set_hooks.resolve_name](const std::string& name) -> std::optional<std::string> {
            return resolve ? resolve(name) : name;
        };
        // The nullptr makes the fallback an empty function, which facts_of skips.
        return compile_route_policy_document(document, init_registry_hooks(resolve, set_hooks.facts, nullptr));
    });
    models::set_route_policy_classifiers([](const CompiledRoutePolicy& policy) { return policy.spec().helper_models; });
}

}  // namespace nimbo
