// POST routing/validate, dispatched in process over a router of test backend
// kinds: the refusals of the policy parse with their exact texts, the
// normalized policy with the LLM router shorthand expanded, and the traced
// decision, also when a classifier's model fails.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/routes/routing/router_routes.h"
#include "server/services/model_loader.h"
#include "tests/support/router_harness.h"
#include "tests/support/thread_cpu_time.h"

namespace {

using nlohmann::json;

// A valid policy, built anew for each call so that a test can change it freely. "other" is a
// component but not a candidate: it can serve as the model of a classifier, while a rule or the
// default may not point to it.
json base_policy() {
    return json::parse(R"({
      "version": "1", "recipe": "collection.router", "components": ["small", "big", "other"],
      "routing": {"candidates": ["small", "big"], "default_model": "small",
                  "rules": [{"id": "code", "match": {"keywords_any": ["code"]}, "route_to": "big"}]}})");
}

// A "not" chain of the given depth around one leaf.
json nested_not(int depth) {
    // Built from the inside out: depth 2 gives {"not": {"not": {"min_chars": 1}}}. The tests use
    // it on both sides of the depth limit, 64 accepted and 65 refused.
    json expression = {{"min_chars", 1}};
    for (int i = 0; i < depth; ++i) expression = {{"not", expression}};
    return expression;
}

// `count` rules "r<i>" (or `id` for each, when given), each matching `leaf` and routed to "big".
json with_rules(json policy, std::size_t count, const json& leaf, const std::string& id = "") {
    // The assignment returns the stored element, so rules refers into the local copy of the policy
    // and the loop fills that copy. The caller's policy changes only if the result is assigned
    // back to it.
    json& rules = policy["routing"]["rules"] = json::array();
    for (std::size_t i = 0; i < count; ++i)
        rules.push_back({{"id", id.empty() ? "r" + std::to_string(i) : id}, {"match", leaf}, {"route_to", "big"}});
    return policy;
}

// numbered("k", 3) gives ["k0", "k1", "k2"]. The names are distinct, so a list made to test a size
// cannot be refused for a duplicate.
json numbered(const std::string& prefix, std::size_t count) {
    // Starts as an array, because a default json is null and a count of 0 would then give null
    // instead of an empty list.
    json names = json::array();
    for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// One row of a refusal table: a label for failure output, an edit made in place on a base policy,
// and the expected message without the common "Invalid routing policy: " that expect_refused()
// puts before it.
struct Refusal {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
};

// Sends requests to the validate route through the registry, without a network. The fixture adds
// no models to the harness, so a policy is judged on its own text, and a classifier that has to
// ask its model fails.
class RoutingValidateTest : public ::testing::Test {
protected:
    RoutingValidateTest() : loader_(harness_.router.get(), &harness_.models) {
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        nimbo::register_router_routes(registry_, &ctx_);
    }

    // Serializes the body and hands it on. The prefix chooses which of the route's paths is used.
    json validate(const json& body, const std::string& prefix = "/v1/") { return validate_text(body.dump(), prefix); }
    // Takes raw text, so a test can send a body that was edited as a string and never held as a
    // json tree. The status goes to status_ because the return value is the parsed answer.
    json validate_text(std::string body, const std::string& prefix = "/v1/") {
        httplib::Request request;
        request.method = "POST";
        request.path = prefix + "routing/validate";
        request.body = std::move(body);
        httplib::Response response;
        // True for refused policies as well: this says that a route took the request, while the
        // verdict is in the status.
        EXPECT_TRUE(registry_.dispatch(request, response));
        status_ = response.status;
        return json::parse(response.body, nullptr, false);
    }
    // Sends a prompt member in any case, empty by default. A test that needs the prompt to be
    // absent calls validate() itself.
    json validate_policy(const json& policy, const std::string& prompt = "") {
        return validate({{"policy", policy}, {"prompt", prompt}});
    }
    // Each change of the base policy is answered 400 with its message.
    void expect_refused(const std::vector<Refusal>& refusals) {
        for (const Refusal& refusal : refusals) {
            // A new policy for each row, so that no edit carries over into the next one.
            json policy = base_policy();
            refusal.change(policy);
            const json answer = validate_policy(policy, "some code");
            EXPECT_EQ(status_, 400) << refusal.name;
            // Compares the whole answer, so a refused policy is answered with the error member and
            // nothing else, with no half-built decision beside it.
            EXPECT_EQ(answer, (json{{"error", "Invalid routing policy: " + refusal.message}})) << refusal.name;
        }
    }

    // Must stay ahead of loader_, which is constructed from its router and models and has to be
    // destroyed before them.
    nimbo::testing::RouterHarness harness_;
    nimbo::ModelLoader loader_;
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    // The status of the latest request; each further call overwrites it.
    int status_ = 0;
};

// Most rows carry one fault. Where a row carries two, its message fixes which check comes first,
// so reordering the parser's checks can break rows whose own fault is still found.
TEST_F(RoutingValidateTest, RefusesEachFaultOfAPolicyWithItsMessage) {
    // The return type is spelled out because a lambda would otherwise return a copy, and the edits
    // made through it would be lost.
    const auto routing_of = [](json& p) -> json& { return p["routing"]; };
    const auto rule = [](json& p) -> json& { return p["routing"]["rules"][0]; };
    const auto match = [](json& p) -> json& { return p["routing"]["rules"][0]["match"]; };
    // Installs a single classifier and replaces the match of the first rule. Rows about the
    // classifier itself pass a plain regex leaf, so that the rule adds no fault of its own.
    const auto with_classifier = [](json& p, const json& entry, const json& leaf) {
        p["routing"]["classifiers"] = json::array({entry});
        p["routing"]["rules"][0]["match"] = leaf;
    };
    // A valid classifier with two labels and no default_label. The "omitted label" row depends on
    // that absence.
    const json intent = {{"id", "c"}, {"type", "classifier"}, {"model", "other"}, {"labels", {"billing", "other"}}};
    const std::vector<Refusal> refusals = {
        {"version 1.0", [](json& p) { p["version"] = "1.0"; },
         "Unsupported collection.router schema version '1.0'; this parser implements version '1'"},
        {"version 2.5", [](json& p) { p["version"] = "2.5"; },
         "Unsupported collection.router schema major '2' from version '2.5'; supported major is '1'"},
        {"version .5", [](json& p) { p["version"] = ".5"; },
         "Unsupported collection.router schema major '' from version '.5'; supported major is '1'"},
        {"version number", [](json& p) { p["version"] = 1; }, "collection.version must be a non-empty string"},
        {"version before recipe",
         [](json& p) {
             // Both members are wrong, and the answer is about the version: it is checked before
             // the recipe.
             p["version"] = "2";
             p["recipe"] = "collection.omni";
         },
         "Unsupported collection.router schema major '2' from version '2'; supported major is '1'"},
        {"unknown keys in byte order",
         [](json& p) {
             // "zeta" is added first, but the message names "alpha": of several unknown keys the
             // first in byte order is reported, so the text does not depend on the order in which
             // they were written.
             p["zeta"] = 1;
             p["alpha"] = 1;
         },
         "collection contains unknown key 'alpha'"},
        {"recipe", [](json& p) { p["recipe"] = "collection.omni"; },
         "collection.recipe must be 'collection.router' for a routing policy"},
        {"no components", [](json& p) { p.erase("components"); },
         "collection.router requires a non-empty components array"},
        {"empty components", [](json& p) { p["components"] = json::array(); },
         "collection.components must be a non-empty array"},
        {"blank component", [](json& p) { p["components"][1] = ""; },
         "collection.components[1] must be a non-empty string"},
        {"no routing", [](json& p) { p.erase("routing"); }, "collection is missing required key 'routing'"},
        {"routing not an object", [](json& p) { p["routing"] = json::array(); }, "routing must be an object"},
        {"unknown routing key", [&](json& p) { routing_of(p)["extra"] = 1; }, "routing contains unknown key 'extra'"},
        {"no candidates", [&](json& p) { routing_of(p).erase("candidates"); },
         "routing is missing required key 'candidates'"},
        {"undeclared candidate",
         [&](json& p) {
             // The entry at index 1 is undeclared and is repeated at index 2. The missing
             // declaration at index 1 is reported, not the repetition.
             routing_of(p)["candidates"] = {"small", "ghost", "ghost"};
         },
         "routing.candidates[1] references component 'ghost' that is not declared in collection.components"},
        {"repeated candidate",
         [&](json& p) {
             // The index in the message is that of the second occurrence. A repeated entry in
             // components is accepted, as a later test shows.
             routing_of(p)["candidates"] = {"small", "small"};
         },
         "routing.candidates[1] duplicates candidate 'small'"},
        {"default not a candidate", [&](json& p) { routing_of(p)["default_model"] = "other"; },
         "routing.default_model 'other' must be listed in routing.candidates"},
        {"no rules", [&](json& p) { routing_of(p).erase("rules"); }, "routing is missing required key 'rules'"},
        {"empty rules", [&](json& p) { routing_of(p)["rules"] = json::array(); },
         "routing.rules must be a non-empty array"},
        {"rule id with blanks", [&](json& p) { rule(p)["id"] = "code to big"; },
         "routing.rules[0].id must match [A-Za-z0-9._-]"},
        {"rule id with a non-ASCII letter", [&](json& p) { rule(p)["id"] = "règle"; },
         "routing.rules[0].id must match [A-Za-z0-9._-]"},
        {"repeated rule id", [&](json& p) { routing_of(p)["rules"].push_back(rule(p)); },
         "routing.rules[1].id duplicates rule id 'code'"},
        {"undeclared target", [&](json& p) { rule(p)["route_to"] = "ghost"; },
         "routing.rules[0].route_to references component 'ghost' that is not declared in collection.components"},
        {"target not a candidate", [&](json& p) { rule(p)["route_to"] = "other"; },
         "routing.rules[0].route_to 'other' must be listed in routing.candidates"},
        {"outputs array", [&](json& p) { rule(p)["outputs"] = json::array(); },
         "routing.rules[0].outputs must be an object"},
        {"operator beside a leaf",
         [&](json& p) {
             // An operator and a leaf in one object would leave open how the two combine, so the
             // object is refused even though both parts are valid on their own.
             match(p) = {{"any", {{{"regex", "a"}}}}, {"regex", "b"}};
         },
         "routing.rules[0].match cannot mix logical operators with leaf conditions"},
        {"two operators",
         [&](json& p) {
             // The empty "any" would be a fault by itself, as the next row shows. The number of
             // operators is checked before their operands.
             match(p) = {{"any", json::array()}, {"not", {{"regex", "b"}}}};
         },
         "routing.rules[0].match must contain only one logical operator"},
        {"empty any",
         [&](json& p) {
             match(p) = {{"any", json::array()}};
         },
         "routing.rules[0].match.any must be a non-empty array"},
        {"operand not an object",
         [&](json& p) {
             // The first operand is valid, so the message must lead to the second through its
             // index, any[1].
             match(p) = {{"any", {{{"regex", "a"}}, 5}}};
         },
         "routing.rules[0].match.any[1] must be an object"},
        {"depth 65", [&](json& p) { match(p) = nested_not(65); },
         "routing.rules[0].match" +
             [] {
                 // Builds the path the parser reports, ".not" 65 times over: the leaf under 65
                 // operators is the first level past the limit. The lambda is called on the spot
                 // because the row needs the finished string.
                 std::string path;
                 for (int i = 0; i < 65; ++i) path += ".not";
                 return path;
             }() +
             " exceeds maximum match expression depth"},
        {"score bound without classifier",
         [&](json& p) {
             // A score bound has meaning only for a classifier's score, so it is refused before
             // its value matters; 0.5 would be in range.
             match(p) = {{"min_score", 0.5}};
         },
         "routing.rules[0].match.min_score requires a classifier condition"},
        {"negative min_chars",
         [&](json& p) {
             match(p) = {{"min_chars", -1}};
         },
         "routing.rules[0].match.min_chars must be a non-negative integer"},
        {"fractional max_chars",
         [&](json& p) {
             // 2.0 is a whole number by value but is stored as floating point, and the check goes
             // by the stored type.
             match(p) = {{"max_chars", 2.0}};
         },
         "routing.rules[0].match.max_chars must be a non-negative integer"},
        {"has_tools as text",
         [&](json& p) {
             match(p) = {{"has_tools", "yes"}};
         },
         "routing.rules[0].match.has_tools must be a boolean"},
        {"two metadata comparators",
         [&](json& p) {
             // Each comparator would be fine alone; the pair leaves open which one decides.
             match(p) = {{"metadata", {{"key", "tier"}, {"equals", "gold"}, {"exists", true}}}};
         },
         "routing.rules[0].match.metadata must contain exactly one comparator: equals, any, or exists"},
        {"empty leaf", [&](json& p) { match(p) = json::object(); },
         "routing.rules[0].match must contain at least one leaf condition"},
        {"unknown leaf key",
         [&](json& p) {
             match(p) = {{"keyword", "x"}};
         },
         "routing.rules[0].match contains unknown key 'keyword'"},
        {"empty keyword",
         [&](json& p) {
             // The empty string is the second entry, so the message carries index 1 and the name
             // of the list.
             match(p) = {{"keywords_all", {"a", ""}}};
         },
         "routing.rules[0].match.keywords_all[1] must be a non-empty string"},
        // Patterns run on RE2: what it cannot compile is refused naming the rule.
        {"backreference",
         [&](json& p) {
             // In C++ source "(a)\\1" is the pattern (a)\1. The part of the message in parentheses
             // is RE2's own error text, so another wording in that library would show up here.
             match(p) = {{"any", {{{"regex", "(a)\\1"}}}}};
         },
         "routing.rules[0].match.any[0].regex is not a supported pattern (invalid escape sequence: \\1); patterns "
         "run on a linear-time engine without backreferences or lookaround"},
        {"lookahead",
         [&](json& p) {
             // A lookahead is the other construct the engine does not have. The refusal arrives
             // when the policy is parsed, and no prompt is matched against the pattern.
             match(p) = {{"regex", "foo(?=bar)"}};
         },
         "routing.rules[0].match.regex is not a supported pattern (invalid perl operator: (?=); patterns run on a "
         "linear-time engine without backreferences or lookaround"},
        {"router of another type",
         [&](json& p) {
             // The rules are removed because a router beside them is refused for that alone, which
             // leaves the type as the row's one fault.
             routing_of(p).erase("rules");
             routing_of(p)["router"] = {{"type", "classifier"}, {"model", "other"}, {"prompt", "pick"}};
         },
         "routing.router.type must be 'llm'"},
        {"router beside rules",
         [&](json& p) {
             // An empty rules array still counts as present: the message is about the combination
             // and not about the array being empty.
             routing_of(p)["rules"] = json::array();
             routing_of(p)["router"] = {{"type", "llm"}, {"model", "other"}, {"prompt", "pick"}};
         },
         "routing.router cannot be combined with routing.classifiers or routing.rules"},
        {"router with labels",
         [&](json& p) {
             // The shorthand derives its labels from the candidates, so it takes none from the
             // author.
             routing_of(p).erase("rules");
             routing_of(p)["router"] = {
                 {"type", "llm"}, {"model", "other"}, {"prompt", "pick"}, {"labels", json::array({"a"})}};
         },
         "routing.router contains unknown key 'labels'"},
        {"router model undeclared",
         [&](json& p) {
             // The message points at classifiers[0] although the policy says router: the shorthand
             // has been expanded into a classifier by the time the reference is checked.
             routing_of(p).erase("rules");
             routing_of(p)["router"] = {{"type", "llm"}, {"model", "judge"}, {"prompt", "pick"}};
         },
         "routing.classifiers[0].model references component 'judge' that is not declared in collection.components"},
        {"router over a candidate with a tab",
         [&](json& p) {
             // The name is declared both as a component and as a candidate, so it passes those
             // checks. It fails later, when the candidates become the labels of the generated
             // "__router" classifier.
             p["components"] = {"small", "b\tig", "other"};
             routing_of(p) = {{"candidates", {"small", "b\tig"}},
                              {"default_model", "small"},
                              {"router", {{"type", "llm"}, {"model", "other"}, {"prompt", "pick"}}}};
         },
         "classifier '__router' labels must not contain control characters such as newline or tab"},
        {"on_truncation on llm",
         [&](json& p) {
             // The option is refused for its place, not for its value: "fail" is one of the two
             // accepted words.
             with_classifier(
                 p, {{"id", "c"}, {"type", "llm"}, {"model", "other"}, {"prompt", "p"}, {"on_truncation", "fail"}},
                 {{"regex", "x"}});
         },
         "routing.classifiers[0].on_truncation is accepted on the model-backed types ('classifier', 'zero_shot' and "
         "'systemone'), not 'llm', which reads no token window it can overflow"},
        {"on_truncation never",
         [&](json& p) {
             // The reverse of the row above: zero_shot may carry the option, but "never" is not
             // one of its values.
             with_classifier(p, {{"id", "c"}, {"type", "zero_shot"}, {"model", "other"}, {"on_truncation", "never"}},
                             {{"regex", "x"}});
         },
         "routing.classifiers[0].on_truncation must be score or fail"},
        {"llm without model",
         [&](json& p) {
             with_classifier(p, {{"id", "c"}, {"type", "llm"}, {"prompt", "p"}, {"labels", json::array({"a"})}},
                             {{"regex", "x"}});
         },
         "llm classifier requires model"},
        {"repeated labels",
         [&](json& p) {
             with_classifier(p, {{"id", "c"}, {"type", "classifier"}, {"model", "other"}, {"labels", {"a", "a"}}},
                             {{"regex", "x"}});
         },
         "classifier 'c' duplicate label: 'a'"},
        {"blank label",
         [&](json& p) {
             // A single space is not empty, yet it counts as blank. A label with a space inside,
             // such as "a b", is accepted in a later test.
             with_classifier(p,
                             {{"id", "c"}, {"type", "classifier"}, {"model", "other"}, {"labels", json::array({" "})}},
                             {{"regex", "x"}});
         },
         "classifier 'c' labels must not be blank"},
        {"repeated classifier id",
         [&](json& p) {
             // Adds the same entry a second time, so the id is the first thing that clashes.
             with_classifier(p, intent, {{"regex", "x"}});
             routing_of(p)["classifiers"].push_back(intent);
         },
         "duplicate classifier id: c"},
        {"reserved type",
         [&](json& p) {
             // "sentiment" is a name the parser knows and sets apart; a word it does not know gets
             // the other message, as the next row shows.
             with_classifier(p, {{"id", "c"}, {"type", "sentiment"}}, {{"regex", "x"}});
         },
         "classifier type not implemented yet: sentiment"},
        {"unknown type",
         [&](json& p) {
             // "regex" is valid as a leaf of a match, which does not make it a classifier type.
             with_classifier(p, {{"id", "c"}, {"type", "regex"}}, {{"regex", "x"}});
         },
         "unknown classifier type: regex"},
        {"unknown classifier",
         [&](json& p) {
             with_classifier(p, intent, {{"classifier", "x"}, {"label", "billing"}});
         },
         "routing.rules[0].match.classifier references unknown classifier 'x'"},
        {"omitted label",
         [&](json& p) {
             // With labels declared and no default_label, nothing says which score the rule should
             // read. A classifier that declares no labels may be used without one, as the test of
             // the failing model does.
             with_classifier(p, intent, {{"classifier", "c"}});
         },
         "routing.rules[0].match omits label but classifier 'c' has no default_label"},
        {"crossed bounds",
         [&](json& p) {
             // Both bounds lie within [0, 1], but no score can be at least 0.8 and at most 0.2, so
             // the rule could never match.
             with_classifier(p, intent,
                             {{"classifier", "c"}, {"label", "billing"}, {"min_score", 0.8}, {"max_score", 0.2}});
         },
         "routing.rules[0].match has min_score greater than max_score"},
        {"bound above 1",
         [&](json& p) {
             with_classifier(p, intent, {{"classifier", "c"}, {"label", "billing"}, {"min_score", 1.5}});
         },
         "routing.rules[0].match.min_score must be in [0, 1]"},
        {"one-option choice",
         [&](json& p) {
             // The rest of the question is well formed; the single criterion is the fault, since a
             // choice among one option says nothing.
             with_classifier(
                 p,
                 {{"id", "c"},
                  {"type", "systemone"},
                  {"model", "other"},
                  {"question",
                   {{"type", "choice"}, {"instructions", "which?"}, {"criteria", json::array({"billing"})}}}},
                 {{"regex", "x"}});
         },
         "systemone classifier 'c' choice question needs at least 2 options; one option always scores 1.0"},
    };
    expect_refused(refusals);
}

// The rows go one step past a limit or slightly more. Where a limit is counted over the whole
// policy, the message names the place at which the running total goes over.
TEST_F(RoutingValidateTest, RefusesAPolicyPastItsSizeLimitsBeforeReadingItsRules) {
    const json code = {{"keywords_any", {"code"}}};
    // The labels are distinct and the model is declared, so the number of labels is the one thing
    // that can be refused.
    const auto classifier_with_labels = [](json& p, std::size_t count) {
        p["routing"]["classifiers"] =
            json::array({{{"id", "c"}, {"type", "classifier"}, {"model", "other"}, {"labels", numbered("l", count)}}});
    };
    const std::vector<Refusal> refusals = {
        {"candidates",
         [](json& p) {
             // Names m0 to m1000, which is 1001 entries. Components and the default are changed
             // along with the candidates, since undeclared names or a default outside the list
             // would be faults of their own.
             p["components"] = p["routing"]["candidates"] = numbered("m", 1001);
             p["routing"]["default_model"] = "m0";
         },
         "routing.candidates holds 1001 entries; a policy holds at most 1000"},
        // Copies of one rule: their repeated id would be refused first were the size not.
        {"rules", [&](json& p) { p = with_rules(p, 1001, code, "same"); },
         "routing.rules holds 1001 entries; a policy holds at most 1000"},
        {"conditions",
         [&](json& p) {
             p = with_rules(p, 1, {{"any", json::array()}});
             // Fills indexes 0 to 10000. The first 10000 leaves use up the limit and the one at
             // index 10000 is refused, so the enclosing "any" does not count as a condition.
             for (int i = 0; i < 10001; ++i) p["routing"]["rules"][0]["match"]["any"].push_back({{"min_chars", i}});
         },
         "routing.rules[0].match.any[10000] brings the policy's conditions past 10000, the most a policy holds"},
        {"keywords",
         [&](json& p) {
             // A rule holds 2499 + 2 = 2501 keywords. The second rule's keywords_any brings the
             // total to 2501 + 2499 = 5000, still allowed, and its keywords_all then goes over,
             // which is why the message names that list.
             p = with_rules(p, 2, {{"keywords_any", numbered("k", 2499)}, {"keywords_all", {"x", "y"}}});
         },
         "routing.rules[1].match.keywords_all brings the policy's keywords past 5000, the most a policy holds"},
        {"patterns",
         [&](json& p) {
             // One pattern to a rule, so the limit of 100 is used up by rules[99] and rules[100]
             // is refused.
             p = with_rules(p, 101, {{"regex", "x"}});
         },
         "routing.rules[100].match.regex brings the policy's patterns past 100, the most a policy holds"},
        {"pattern bytes",
         [&](json& p) {
             // One byte over the limit for a single pattern. The pattern sits under "not" so that
             // the path in the message is checked as well.
             p = with_rules(p, 1, {{"not", {{"regex", std::string(1025, 'a')}}}});
         },
         "routing.rules[0].match.not.regex is 1025 bytes long; a pattern holds at most 1024"},
        {"labels", [&](json& p) { classifier_with_labels(p, 1001); },
         "routing.classifiers[0].labels brings the policy's labels past 1000, the most a policy holds"},
        {"reference phrases",
         [](json& p) {
             // Phrases count against the same limit as labels. The 1000 phrases alone would just
             // fit, so the label "code" they belong to is counted too.
             p["routing"]["classifiers"] = json::array({{{"id", "s"},
                                                         {"type", "semantic_similarity"},
                                                         {"model", "other"},
                                                         {"reference_phrases", {{"code", numbered("p", 1000)}}}}});
         },
         "routing.classifiers[0].reference_phrases.code brings the policy's labels past 1000, the most a policy "
         "holds"},
    };
    expect_refused(refusals);
}

// The duplicate checks compared each rule with every earlier one: this took minutes.
TEST_F(RoutingValidateTest, RefusesAHundredThousandRulesAtOnce) {
    // Assembled as text with ids r0 to r99999. The comma goes before every entry but the first,
    // and the brackets are added when the list is put into the body.
    std::string rules;
    for (int i = 0; i < 100000; ++i)
        rules += (i ? "," : "") + std::string(R"({"id": "r)") + std::to_string(i) +
                 R"(", "match": {"keywords_any": ["code"]}, "route_to": "big"})";
    std::string body = json{{"policy", base_policy()}}.dump();
    // Serialized from an equal policy, so it matches the text inside the body exactly. If it did
    // not, find() would return npos and replace() would throw.
    const std::string old_rules = base_policy()["routing"]["rules"].dump();
    body.replace(body.find(old_rules), old_rules.size(), "[" + rules + "]");
    // The thread's own CPU time, which a loaded machine does not stretch: a refusal that costs more
    // than the parse of the body (seconds with the sanitizers) would be the old quadratic work.
    const auto start = nimbo::testing::thread_cpu_time();
    const json answer = validate_text(std::move(body));
    // The clock counts the work of this thread, which is the one that calls dispatch, so handling
    // moved to another thread would escape the bound.
    EXPECT_LT(nimbo::testing::thread_cpu_time() - start, std::chrono::seconds(60));
    EXPECT_EQ(status_, 400);
    // The ids are distinct and the rules valid, so the count alone is refused, and the message
    // must come from the size check.
    EXPECT_EQ(answer["error"],
              "Invalid routing policy: routing.rules holds 100000 entries; a policy holds at most 1000");
}

// The counterpart of the refusals: edits that lie on a limit or look doubtful but must pass, with
// the policy returned as it was sent.
TEST_F(RoutingValidateTest, AcceptsWhatTheLimitsAllow) {
    const std::vector<std::function<void(json&)>> accepted = {
        // Every size limit reached at once.
        [](json& p) {
            p = with_rules(p, 1000, {{"keywords_any", numbered("k", 5)}});
            // The first 100 rules trade their keywords for a pattern, which gives 100 patterns of
            // 1024 bytes: both the number of patterns and the length of one are exactly at their
            // limits.
            for (int i = 0; i < 100; ++i) p["routing"]["rules"][i]["match"] = {{"regex", std::string(1024, 'a')}};
            p["routing"]["classifiers"] = json::array(
                {{{"id", "c"}, {"type", "classifier"}, {"model", "other"}, {"labels", numbered("l", 1000)}}});
        },
        [](json& p) { p["routing"]["rules"][0]["match"] = nested_not(64); },
        [](json& p) {
            // Components may repeat a name; the list of candidates may not.
            p["components"] = {"small", "small", "big", "other"};
        },
        [](json& p) {
            // Both keys are known to the parser, unlike "zeta" above, and their values are not
            // checked: a number and a plain string pass.
            p["model_name"] = 5;
            p["models"] = "anything";
        },
        [](json& p) {
            // An empty string is a valid value to compare metadata with, whereas an empty keyword
            // is refused.
            p["routing"]["rules"][0]["match"] = {{"metadata", {{"key", "tier"}, {"equals", ""}}}};
        },
        [](json& p) {
            // A label may hold a space as long as it is not blank, and a prompt on this type is
            // accepted and must still be there in the returned policy.
            p["routing"]["classifiers"] = json::array({{{"id", "c"},
                                                        {"type", "classifier"},
                                                        {"model", "other"},
                                                        {"labels", json::array({"a b"})},
                                                        {"prompt", "ignored"}}});
            // The bound is the integer 1, the upper end of the allowed range, so whole numbers are
            // accepted as scores too.
            p["routing"]["rules"][0]["match"] = {{"classifier", "c"}, {"label", "a b"}, {"min_score", 1}};
        },
        // Nested quantifiers cannot backtrack on a linear-time engine.
        [](json& p) {
            // RE2 runs in time linear in the text, so a pattern of this shape needs no refusal of
            // its own.
            p["routing"]["rules"][0]["match"] = {{"regex", "(a+)+$"}};
        },
    };
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        json policy = base_policy();
        accepted[i](policy);
        const json answer = validate_policy(policy);
        EXPECT_EQ(status_, 200) << i << ": " << answer.dump();
        // None of these policies uses the router shorthand, so normalizing must add no defaults
        // and drop no members. The index in the output tells which edit failed.
        EXPECT_EQ(answer["normalized_policy"], policy) << i;
    }
}

TEST_F(RoutingValidateTest, ExpandsTheRouterShorthandIntoTheNormalizedPolicy) {
    json policy = base_policy();
    // Rules and router exclude each other, so the base policy's rules have to go before the
    // shorthand is added.
    policy["routing"].erase("rules");
    policy["routing"]["router"] = {{"type", "llm"}, {"model", "other"}, {"prompt", "Pick the right model."}};
    // Also the one request here sent under the other path prefix, which must reach the same route.
    const json answer = validate({{"policy", policy}, {"prompt", "hello"}}, "/api/v0/");
    ASSERT_EQ(status_, 200) << answer.dump();
    // Compared as text, because json equality treats 1 and 1.0 as the same number and the
    // expansion writes 1.0. It gives one rule for each candidate, in their order: "small" becomes
    // __route_0, which needs the label "small" with a score of at least 1.0.
    EXPECT_EQ(answer["normalized_policy"]["routing"].dump(),
              R"({"candidates":["small","big"],"classifiers":[{"id":"__router","labels":["small","big"],)"
              R"("model":"other","prompt":"Pick the right model.","type":"llm"}],"default_model":"small",)"
              R"("rules":[{"id":"__route_0","match":{"classifier":"__router","label":"small","min_score":1.0},)"
              R"("route_to":"small"},{"id":"__route_1","match":{"classifier":"__router","label":"big",)"
              R"("min_score":1.0},"route_to":"big"}]})");
    EXPECT_EQ(answer["normalized_policy"]["version"], "1");
    // The router model is unknown here, so its classifier fails and the default is used.
    EXPECT_EQ(answer["decision"]["route_to"], "small");
    // The failed classifier matches neither generated rule, so the policy's default is used and
    // the request still gets an answer.
    EXPECT_EQ(answer["decision"]["default_used"], true);
}

TEST_F(RoutingValidateTest, TracesTheDecisionForThePrompt) {
    json policy = base_policy();
    // "vip" needs both of its leaves, and "long" comes after it, so the traces below show where
    // evaluation stops inside a rule and between rules.
    policy["routing"]["rules"] = json::parse(R"([
      {"id": "vip", "match": {"all": [{"metadata": {"key": "tier", "any": ["gold"]}}, {"has_tools": false}]},
       "route_to": "big", "outputs": {"reason": "vip"}},
      {"id": "long", "match": {"min_chars": 10}, "route_to": "big"}])");
    // The metadata value is split at commas and trimmed: " silver, gold" gives "silver" and
    // "gold", and the second is in the rule's list. No has_tools is sent, which counts as false.
    json answer = validate({{"policy", policy}, {"prompt", "short"}, {"metadata", {{"tier", " silver, gold"}}}});
    ASSERT_EQ(status_, 200) << answer.dump();
    // A result of true for has_tools means that the condition held, here that there are no tools.
    // The trace ends with the matching rule: min_chars is not listed, so "long" was not evaluated.
    EXPECT_EQ(answer["decision"].dump(),
              R"({"default_used":false,"matched_rule":"vip","outputs":{"reason":"vip"},"route_to":"big",)"
              R"("trace":[{"condition":"metadata","result":true},{"condition":"has_tools","result":true}],)"
              R"("version":"1"})");

    // Without a prompt every length is 0; the trace runs through both rules.
    answer = validate({{"policy", policy}, {"has_tools", true}});
    // Without metadata the first leaf of "vip" fails, so its has_tools leaf is skipped and is
    // absent from the trace. Then 0 characters are fewer than 10, "long" fails as well, and the
    // default remains.
    EXPECT_EQ(answer["decision"]["route_to"], "small");
    EXPECT_EQ(answer["decision"]["matched_rule"], "");
    EXPECT_EQ(
        answer["decision"]["trace"],
        json::parse(R"([{"condition": "metadata", "result": false}, {"condition": "min_chars", "result": false}])"));

    // The policy is the same valid one, so the refusal is due to the number given for "tier".
    validate({{"policy", policy}, {"metadata", {{"tier", 3}}}});
    EXPECT_EQ(status_, 400);  // metadata values are strings
}

TEST_F(RoutingValidateTest, AClassifierWhoseModelFailsFollowsItsOnErrorWithTheReasonTraced) {
    json policy = base_policy();
    // Declared as a component so that the policy passes the parse, but no such model was added to
    // the harness, so the failure comes when the classifier is evaluated.
    policy["components"].push_back("helper");
    policy["routing"]["classifiers"] = json::array({{{"id", "intent"}, {"type", "classifier"}, {"model", "helper"}}});
    policy["routing"]["rules"][0]["match"] = {{"classifier", "intent"}};
    // No on_error is set, and the failure counts as no match: the rule is passed over although the
    // prompt is "code", and the default is taken with the reason in the trace.
    json answer = validate_policy(policy, "code");
    ASSERT_EQ(status_, 200) << answer.dump();
    EXPECT_EQ(answer["decision"]["route_to"], "small");
    EXPECT_EQ(
        answer["decision"]["trace"],
        json::parse(R"([{"condition": "classifier:intent", "error": "Model not found: helper", "result": false}])"));

    // With match_true the same failure counts as a match, so the rule "code" now decides the
    // route.
    policy["routing"]["classifiers"][0]["on_error"] = "match_true";
    answer = validate_policy(policy, "code");
    EXPECT_EQ(answer["decision"]["matched_rule"], "code");
    // Validating decides but does not serve: neither the failing classifier nor the chosen
    // candidate left a model loaded.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
}

TEST_F(RoutingValidateTest, TheRouteFrameworkRefusesBadArgumentsFirst) {
    // There is no policy to parse here, so the refusal comes from the check of the arguments.
    validate({{"prompt", "x"}});
    EXPECT_EQ(status_, 400);
    // Carries a code member, which sets it apart from a refused policy, whose answer holds the
    // error text alone.
    EXPECT_EQ(validate({{"policy", "text"}})["code"], "invalid_argument");
}

}  // namespace
