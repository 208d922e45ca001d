// A compiled routing policy evaluated against request features: the leaf
// conditions and their trace, classifier bands with a per-request cache,
// first-match routing, estimated costs, and failing open to the default.

#include "server/routing_policy/compiled_route_policy.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routing_policy/classifier_specs.h"
#include "server/routing_policy/evaluation.h"
#include "server/routing_policy/routing_features.h"
#include "tests/support/log_capture.h"

namespace {

using nimbo::ClassifierServices;
using nimbo::CompiledRoutePolicy;
using nimbo::CostServices;
using nimbo::RouteDecision;
using nimbo::RoutingFeatures;
using nimbo::testing::LogCapture;
using nlohmann::json;

// A policy over candidates small (the default) and big, with the given rules.
CompiledRoutePolicy policy_of(const json& rules, const json& classifiers = json::array(),
                              ClassifierServices services = {}, CostServices costs = {}) {
    json document = {{"version", "1"},
                     {"recipe", "collection.router"},
                     {"components", {"small", "big", "judge"}},
                     {"routing",
                      {{"candidates", {"small", "big"}},
                       {"default_model", "small"},
                       {"classifiers", classifiers},
                       {"rules", rules}}}};
    return CompiledRoutePolicy(nimbo::parse_route_policy(document, {}), std::move(services), std::move(costs));
}

json rule_to_big(const json& match, const std::string& id = "r") {
    return {{"id", id}, {"match", match}, {"route_to", "big"}};
}

RoutingFeatures text_features(const std::string& text) {
    return RoutingFeatures{.text = text, .chars = text.size(), .total_chars = text.size()};
}

TEST(LeafConditions, EvaluateAgainstTheRequestFeatures) {
    struct Case {
        json match;
        RoutingFeatures features;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{{"keywords_any", {"Refund", "zzz"}}}, text_features("I want a REFUND"), true},
        {{{"keywords_any", json::array({"refund"})}}, text_features("refunds"), true},  // no word boundaries
        {{{"keywords_all", {"refund", "now"}}}, text_features("refund later"), false},
        {{{"keywords_any", json::array({"É"})}}, text_features("é"), false},  // only A-Z fold
        {{{"min_chars", 5}, {"max_chars", 10}}, text_features("12345"), true},
        {{{"min_chars", 5}, {"max_chars", 10}}, text_features("12345678901"), false},
        {{{"max_chars", 0}}, text_features(""), true},
        {{{"min_total_chars", 20}}, RoutingFeatures{.chars = 1, .total_chars = 20}, true},
        {{{"has_tools", false}}, RoutingFeatures{}, true},
        {{{"has_images", true}}, RoutingFeatures{.has_images = true}, true},
        {{{"regex", "Ab"}}, text_features("ab"), false},                            // case-sensitive
        {{{"regex", "b+c"}}, text_features("abbbcd"), true},                        // a search, not a whole-text match
        {{{"regex", "(a+)+$"}}, text_features(std::string(64, 'a') + "!"), false},  // linear, however nested
        {{{"regex", "."}}, text_features(std::string(2 * 1024 * 1024, 'x')), false},  // above 1 MiB: no search
        {{{"metadata", {{"key", "tier"}, {"any", json::array({"gold"})}}}},
         RoutingFeatures{.metadata = {{"tier", " silver , gold"}}},
         true},
        {{{"metadata", {{"key", "tier"}, {"any", json::array({"gold"})}}}},
         RoutingFeatures{.metadata = {{"tier", "golden"}}},
         false},
        {{{"metadata", {{"key", "tier"}, {"any", json::array({"gold"})}}}},
         RoutingFeatures{.metadata = {{"tier", " , "}}},
         false},
        {{{"metadata", {{"key", "tier"}, {"equals", "gold"}}}},
         RoutingFeatures{.metadata = {{"tier", " gold"}}},
         false},
        {{{"metadata", {{"key", "tier"}, {"equals", ""}}}}, RoutingFeatures{.metadata = {{"tier", ""}}}, false},
        {{{"metadata", {{"key", "tier"}, {"exists", false}}}}, RoutingFeatures{.metadata = {{"tier", " \t"}}}, true},
        {{{"metadata", {{"key", "tier"}, {"exists", true}}}}, RoutingFeatures{}, false},
        {{{"not", {{"has_tools", true}}}}, RoutingFeatures{}, true},
        {{{"any", {{{"has_tools", true}}, {{"max_chars", 3}}}}}, text_features("abc"), true},
    };
    for (const auto& c : cases) {
        const RouteDecision decision = policy_of(json::array({rule_to_big(c.match)})).route(c.features, false);
        EXPECT_EQ(decision.route_to, c.expected ? "big" : "small") << c.match.dump();
        EXPECT_TRUE(decision.trace.empty());
    }
}

TEST(LeafConditions, ALeafTestsItsKeysInKeyOrderAndCombinatorsShortCircuit) {
    const CompiledRoutePolicy policy = policy_of(json::array(
        {rule_to_big({{"regex", "x"}, {"min_total_chars", 1}, {"has_tools", true}}, "first"),
         rule_to_big({{"all", {{{"max_chars", 1}}, {{"keywords_any", json::array({"x"})}}}}}, "second"),
         rule_to_big({{"any", {{{"keywords_all", json::array({"x"})}}, {{"has_images", true}}}}}, "third")}));
    const RouteDecision decision = policy.route(text_features("xx"), true);
    EXPECT_EQ(decision.matched_rule, "third");
    std::vector<std::string> order;
    for (const auto& entry : decision.trace) order.push_back(entry.condition + "=" + (entry.result ? "1" : "0"));
    EXPECT_EQ(order, (std::vector<std::string>{"has_tools=0", "max_chars=0", "keywords_all=1"}));
}

TEST(MatchCompilation, RefusesTreesTheParserWouldNeverHandOver) {
    const nimbo::LeafFactory factory = nimbo::make_leaf_condition({}, nimbo::deterministic_leaf_factories());
    const auto refusal = [&](const nimbo::MatchExpr& expression) -> std::string {
        try {
            nimbo::compile_match_expression(expression, factory);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    const nimbo::MatchExpr leaf{.leaf = {{"min_chars", 1}}};
    nimbo::MatchExpr deep = leaf;
    for (int i = 0; i < 64; ++i) deep = nimbo::MatchExpr{.op = nimbo::MatchOp::Not, .children = {deep}};
    EXPECT_EQ(refusal(deep), "");
    EXPECT_EQ(refusal(nimbo::MatchExpr{.op = nimbo::MatchOp::Not, .children = {deep}}),
              "match expression nesting exceeds maximum depth");
    EXPECT_EQ(refusal(nimbo::MatchExpr{.op = nimbo::MatchOp::Not, .children = {leaf, leaf}}),
              "not expression requires exactly one child");
    EXPECT_EQ(refusal(nimbo::MatchExpr{.op = nimbo::MatchOp::All}), "all expression requires at least one child");
    const std::vector<std::pair<json, std::string>> leaves = {
        {{{"label", "a"}}, "classifier leaf field requires classifier: label"},
        {{{"max_chars", 5.0}}, "max_chars requires a non-negative integer"},
        {{{"max_chars", "5"}}, "max_chars requires a non-negative integer"},
        {{{"max_chars", 9223372036854775808ULL}}, "max_chars requires a non-negative integer"},
        {{{"keywords_any", json::array()}}, "keywords_any requires a non-empty array of strings"},
        {{{"keywords_any", json::array({""})}}, "keywords_any items must be non-empty strings"},
        {{{"regex", ""}}, "regex pattern must be non-empty (an empty pattern matches everything)"},
        {{{"regex", "("}}, "regex pattern is not supported by the linear-time engine: missing ): ("},
        {{{"metadata", {{"key", "k"}}}}, "metadata requires exactly one comparator (equals/any/exists)"},
        {{{"other", 1}}, "unknown leaf condition"},
        {{{"classifier", "nobody"}}, "unknown classifier reference: nobody"},
    };
    for (const auto& [object, message] : leaves) EXPECT_EQ(refusal(nimbo::MatchExpr{.leaf = object}), message);
}

// Scripted classification answers, counting the calls per model.
struct FakeModels {
    std::map<std::string, std::map<std::string, double>> scores;
    std::string failure;  // thrown by every call when set
    bool conflict = false;
    std::atomic<int> calls{0};

    ClassifierServices services() {
        ClassifierServices services;
        services.classify = [this](const std::string& model, const std::string&) {
            ++calls;
            if (conflict) throw nimbo::RouterResidencyConflictException(model, "resident", "npu");
            if (!failure.empty()) throw std::runtime_error(failure);
            return nimbo::ClassifierScores{.scores = scores[model]};
        };
        return services;
    }
};

json intent_classifier(const json& extra = json::object()) {
    json entry = {{"id", "intent"}, {"type", "classifier"}, {"model", "judge"}, {"labels", {"billing", "code"}}};
    entry.update(extra);
    return json::array({entry});
}

TEST(ClassifierBands, CompareTheChosenScoreWithInclusiveBounds) {
    struct Case {
        json band;
        std::map<std::string, double> scores;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{{"label", "code"}}, {{"code", 0.5}}, true},  // no bounds: at least 0.5
        {{{"label", "code"}}, {{"code", 0.49}}, false},
        {{{"label", "code"}, {"max_score", 0.3}}, {{"code", 0.0}}, true},  // no lower bound is added
        {{{"label", "code"}, {"min_score", 0.7}, {"max_score", 0.7}}, {{"code", 0.7}}, true},
        {{{"label", "code"}, {"min_score", 0.0}}, {{"billing", 0.9}}, true},  // unscored label reads 0
        {{{"label", "code"}, {"min_score", 0.1}}, {{"billing", 0.9}}, false},
    };
    for (const auto& c : cases) {
        FakeModels models;
        models.scores["judge"] = c.scores;
        json band = c.band;
        band["classifier"] = "intent";
        const auto policy = policy_of(json::array({rule_to_big(band)}), intent_classifier(), models.services());
        const RouteDecision decision = policy.route(text_features("x"), true);
        EXPECT_EQ(decision.route_to, c.expected ? "big" : "small") << c.band.dump();
        ASSERT_EQ(decision.trace.size(), 1u);
        EXPECT_EQ(decision.trace[0].condition, "classifier:intent");
        EXPECT_EQ(decision.trace[0].label, "code");
        EXPECT_TRUE(decision.trace[0].score.has_value());
    }

    // Without a label: the default label, else the only score, else 0.
    FakeModels models;
    models.scores["judge"] = {{"billing", 0.9}};
    const json open = json::array({{{"id", "intent"}, {"type", "classifier"}, {"model", "judge"}}});
    EXPECT_EQ(policy_of(json::array({rule_to_big({{"classifier", "intent"}})}), open, models.services())
                  .route(text_features("x"), false)
                  .route_to,
              "big");
    models.scores["judge"] = {{"billing", 0.9}, {"code", 0.9}};
    EXPECT_EQ(policy_of(json::array({rule_to_big({{"classifier", "intent"}})}), open, models.services())
                  .route(text_features("x"), false)
                  .route_to,
              "small");
    const auto with_default = intent_classifier({{"default_label", "billing"}});
    EXPECT_EQ(policy_of(json::array({rule_to_big({{"classifier", "intent"}})}), with_default, models.services())
                  .route(text_features("x"), false)
                  .route_to,
              "big");
}

TEST(ClassifierBands, AClassifierRunsOncePerRequestAndItsFailureFollowsOnError) {
    FakeModels models;
    models.scores["judge"] = {{"billing", 0.2}, {"code", 0.1}};
    const json rules = json::array({rule_to_big({{"classifier", "intent"}, {"label", "code"}}, "one"),
                                    rule_to_big({{"classifier", "intent"}, {"label", "billing"}}, "two")});
    const auto policy = policy_of(rules, intent_classifier(), models.services());
    policy.route(text_features("x"), false);
    EXPECT_EQ(models.calls, 1);
    policy.route(text_features("x"), false);
    EXPECT_EQ(models.calls, 2);  // nothing is kept across requests

    models.failure = std::string(300, 'e') + "é";
    LogCapture log;
    const RouteDecision failed = policy.route(text_features("x"), true);
    EXPECT_EQ(models.calls, 3);
    EXPECT_TRUE(failed.default_used);
    ASSERT_EQ(failed.trace.size(), 2u);
    EXPECT_EQ(failed.trace[0].error, std::string(253, 'e') + "...");
    EXPECT_FALSE(failed.trace[0].score);
    EXPECT_EQ(failed.trace[1].error, failed.trace[0].error);
    int lines = 0;
    for (const std::string& line : log.messages()) lines += line.find("classifier 'intent'") != std::string::npos;
    EXPECT_EQ(lines, 1);  // one failure, logged once

    const auto tolerant = policy_of(rules, intent_classifier({{"on_error", "match_true"}}), models.services());
    EXPECT_EQ(tolerant.route(text_features("x"), false).matched_rule, "one");
}

TEST(ClassifierBands, AResidencyConflictEndsRoutingWithoutADecision) {
    FakeModels models;
    models.conflict = true;
    const auto policy = policy_of(json::array({rule_to_big({{"classifier", "intent"}, {"label", "code"}})}),
                                  intent_classifier(), models.services());
    LogCapture log;
    EXPECT_THROW(policy.route(text_features("x"), true), nimbo::RouterResidencyConflictException);
    EXPECT_FALSE(log.contains("failing open"));
}

TEST(RoutePolicyRoute, TheFirstMatchingRuleDecidesAndLaterOnesAreNotEvaluated) {
    FakeModels models;
    const json rules = json::parse(R"([
      {"id": "short", "match": {"max_chars": 5}, "route_to": "big", "outputs": {"why": "short"}},
      {"id": "judged", "match": {"classifier": "intent", "label": "code"}, "route_to": "big"}])");
    const auto policy = policy_of(rules, intent_classifier(), models.services());
    const RouteDecision decision = policy.route(text_features("hi"), true);
    EXPECT_EQ(decision.matched_rule, "short");
    EXPECT_FALSE(decision.default_used);
    EXPECT_EQ(decision.outputs, (json{{"why", "short"}}));
    EXPECT_EQ(decision.trace.size(), 1u);
    EXPECT_EQ(models.calls, 0);

    const RouteDecision fallback = policy.route(text_features("a longer text"), false);
    EXPECT_EQ(fallback.route_to, "small");
    EXPECT_EQ(fallback.matched_rule, "");
    EXPECT_TRUE(fallback.default_used);
    EXPECT_EQ(fallback.outputs, json::object());
    EXPECT_TRUE(fallback.trace.empty());
}

TEST(RoutePolicyRoute, DecisionsCarryTheCandidatesCostUnlessTheRuleGivesOne) {
    std::vector<std::string> asked;
    CostServices costs;
    costs.cost_of = [&asked](const std::string& model) {
        asked.push_back(model);
        if (model == "big") throw std::runtime_error("price list unreadable");
        return nimbo::CostInfo{.cost_tier = "low"};
    };
    const json rules = json::parse(R"([
      {"id": "priced", "match": {"max_chars": 1}, "route_to": "big", "outputs": {"estimated_cost": "mine"}},
      {"id": "big", "match": {"max_chars": 2}, "route_to": "big"}])");
    const auto policy = policy_of(rules, json::array(), {}, costs);
    EXPECT_EQ(policy.route(text_features("x"), false).outputs, (json{{"estimated_cost", "mine"}}));
    EXPECT_EQ(policy.route(text_features("xxx"), false).outputs, (json{{"estimated_cost", {{"cost_tier", "low"}}}}));
    LogCapture log;
    EXPECT_EQ(policy.route(text_features("xx"), false).outputs, json::object());
    EXPECT_EQ(policy.route(text_features("xx"), false).outputs, json::object());
    int lines = 0;
    for (const std::string& line : log.messages())
        lines += line ==
                 "CostServices::cost_of threw for candidate 'big': price list unreadable (further throws for "
                 "this candidate suppressed)";
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"small", "big", "big"}));

    costs.cost_of = [](const std::string&) { return nimbo::CostInfo{}; };
    EXPECT_EQ(policy_of(rules, json::array(), {}, costs).route(text_features("xxx"), false).outputs, json::object());
}

TEST(FailOpen, TheEntrySaysWhyAndTheWarningIsWrittenOnceAMinutePerCollection) {
    const nimbo::RouteTraceEntry entry = nimbo::fail_open_entry(std::string(300, 'w'));
    EXPECT_EQ(entry.condition, "fail_open");
    EXPECT_FALSE(entry.result);
    EXPECT_EQ(entry.error, std::string(253, 'w') + "...");

    LogCapture log;
    for (int i = 0; i < 3; ++i) nimbo::log_fail_open("Routing", "fail-open-test", "evaluation broke");
    nimbo::log_fail_open("Routing", "fail-open-other", "evaluation broke");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"evaluation broke", "evaluation broke"}));
}

}  // namespace
