// The policy parse under the model store's hooks (names resolved, model kinds
// and flags checked), the collection check for registration, and the parser
// the model set uses for its router collections.

#include "server/routing_policy/route_policy.h"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/model_catalog.h"
#include "server/models/store/composition.h"
#include "server/routing_policy/classifiers.h"
#include "server/routing_policy/compiled_route_policy.h"
#include "tests/support/log_capture.h"

namespace {

using nimbo::ModelType;
using nimbo::RoutePolicyHooks;
using nimbo::models::RoutingModelFacts;
using nlohmann::json;

// A model store: scoped names "user.<name>" and their facts.
RoutePolicyHooks store_hooks() {
    static const std::map<std::string, RoutingModelFacts> facts = {
        {"user.small", {.model_type = ModelType::Llm}},
        {"user.big", {.model_type = ModelType::Llm}},
        {"user.embedder", {.model_type = ModelType::Embedding}},
        {"user.zero", {.model_type = ModelType::Classification, .zero_shot = true}},
        {"user.plain", {.model_type = ModelType::Classification}},
        {"user.broken", {.model_type = ModelType::Llm, .unavailable_reason = "needs a GPU"}},
    };
    return nimbo::init_registry_hooks(
        [](const std::string& name) -> std::optional<std::string> {
            return facts.count("user." + name) ? std::optional<std::string>("user." + name) : std::nullopt;
        },
        [](const std::string& name) -> std::optional<RoutingModelFacts> {
            const auto it = facts.find(name);
            return it == facts.end() ? std::nullopt : std::optional<RoutingModelFacts>(it->second);
        },
        nullptr);
}

json policy_with_classifier(const json& entry) {
    json policy = json::parse(R"({"version": "1", "recipe": "collection.router",
      "components": ["small", "big", "embedder", "zero", "plain", "broken", "mystery"],
      "routing": {"candidates": ["small", "big"], "default_model": "small",
                  "rules": [{"id": "r", "match": {"regex": "x"}, "route_to": "big"}]}})");
    policy["routing"]["classifiers"] = json::array({entry});
    return policy;
}

std::string refusal(const json& document, const RoutePolicyHooks& hooks) {
    try {
        nimbo::parse_route_policy(document, hooks);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(RoutePolicyStoreHooks, ResolvedNamesFillTheSpecAndSpellingsOfOneModelAreOneCandidate) {
    json policy =
        policy_with_classifier({{"id", "z"}, {"type", "zero_shot"}, {"model", "zero"}, {"labels", {"a", "b"}}});
    const nimbo::RoutePolicySpec spec = nimbo::parse_route_policy(policy, store_hooks());
    EXPECT_EQ(spec.candidates, (std::vector<std::string>{"user.small", "user.big"}));
    EXPECT_EQ(spec.default_model, "user.small");
    EXPECT_EQ(spec.rules.at(0).route_to, "user.big");
    EXPECT_EQ(spec.helper_models, (std::vector<std::string>{"user.zero"}));
    EXPECT_EQ(spec.classifiers.at("z")->model(), "user.zero");

    policy["components"].push_back("user.small");
    policy["routing"]["candidates"] = {"small", "user.small"};
    EXPECT_EQ(refusal(policy, store_hooks()), "routing.candidates[1] duplicates candidate 'user.small'");
    policy["routing"]["candidates"] = {"small", "ghost"};
    EXPECT_EQ(refusal(policy, store_hooks()),
              "routing.candidates[1] references component 'ghost' that is not declared in collection.components");
}

TEST(RoutePolicyStoreHooks, ClassifierModelsMustSuitTheirType) {
    struct Case {
        json entry;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"id", "c"}, {"type", "classifier"}, {"model", "embedder"}},
         "routing.classifiers[0].model 'embedder' has type 'embedding', which cannot serve as a classifier (needs an "
         "LLM or classification model)"},
        {{{"id", "c"}, {"type", "classifier"}, {"model", "zero"}},
         "routing.classifiers[0].model 'zero' is a zero-shot model, which needs its labels with every request; use "
         "type 'zero_shot'"},
        {{{"id", "c"}, {"type", "classifier"}, {"model", "small"}, {"on_truncation", "fail"}},
         "routing.classifiers[0].on_truncation needs a classification model; 'small' is an LLM, and a chat model "
         "reports no truncation"},
        {{{"id", "c"}, {"type", "zero_shot"}, {"model", "plain"}, {"labels", {"a", "b"}}},
         "routing.classifiers[0].model 'plain' is not a zero-shot model (needs the 'zero-shot' label); a fixed-label "
         "classifier refuses per-request labels, so use type 'classifier'"},
        {{{"id", "c"}, {"type", "systemone"}, {"model", "big"}},
         "routing.classifiers[0].model 'big' has type 'llm', which cannot serve systemone (needs a classification "
         "model)"},
        {{{"id", "c"}, {"type", "systemone"}, {"model", "plain"}},
         "routing.classifiers[0].model 'plain' is not a SystemOne decision model (needs the 'systemone' label on a "
         "backend that answers /v1/systemone, such as llamacpp)"},
        {{{"id", "c"}, {"type", "semantic_similarity"}, {"model", "small"}},
         "routing.classifiers[0].model 'small' has type 'llm', which cannot serve semantic_similarity (needs an "
         "embedding model)"},
        {{{"id", "c"}, {"type", "llm"}, {"model", "broken"}, {"prompt", "p"}, {"labels", {"a", "b"}}},
         "routing.classifiers[0].model 'broken' cannot be loaded: needs a GPU"},
        // Declared, but the store knows nothing of it.
        {{{"id", "c"}, {"type", "llm"}, {"model", "mystery"}},
         "routing.classifiers[0].model 'mystery' has an unresolvable type; cannot validate it as a 'llm'"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(policy_with_classifier(c.entry), store_hooks()), c.message);
    // The validate route's hooks look at no facts: the same entries pass the parse stage.
    RoutePolicyHooks plain;
    EXPECT_EQ(refusal(policy_with_classifier(cases[0].entry), plain), "");
}

TEST(RoutePolicyStoreHooks, WithoutDeclaredComponentsMembershipIsNotChecked) {
    json policy = policy_with_classifier({{"id", "c"}, {"type", "classifier"}, {"model", "elsewhere"}});
    policy.erase("components");
    RoutePolicyHooks hooks;
    hooks.require_declared_components = false;
    EXPECT_EQ(refusal(policy, hooks), "");
    hooks.require_declared_components = true;
    EXPECT_EQ(refusal(policy, hooks), "collection.router requires a non-empty components array");
}

TEST(RouterCollectionCheck, ReducesTheDefinitionToThePolicyAndNamesTheRefusal) {
    json definition = policy_with_classifier(
        {{"id", "c"}, {"type", "llm"}, {"model", "small"}, {"prompt", "p"}, {"labels", {"small", "big"}}});
    definition["labels"] = {"chat"};  // a model definition's own members are not part of the policy
    definition["checkpoint"] = "unused";
    const auto policy = nimbo::validate_router_collection(definition, store_hooks());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->spec().helper_models, (std::vector<std::string>{"user.small"}));

    definition["routing"]["rules"][0]["match"] = {{"regex", "(?<=a)b"}};
    try {
        nimbo::validate_router_collection(definition, store_hooks());
        FAIL() << "a lookbehind was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid collection.router routing policy: routing.rules[0].match.regex is not a supported pattern "
                  "(invalid perl operator: (?<); patterns run on a linear-time engine without backreferences or "
                  "lookaround");
    }

    // A registration holds its policy to the same size limits.
    json& rules = definition["routing"]["rules"];
    while (rules.size() <= 1000) rules.push_back(rules[0]);
    try {
        nimbo::validate_router_collection(definition, store_hooks());
        FAIL() << "1001 rules were accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid collection.router routing policy: routing.rules holds 1001 entries; a policy holds at most "
                  "1000");
    }
}

TEST(ModelSetPolicyParser, GivesRouterCollectionsTheirCompiledPolicyOrLogsTheRefusal) {
    nimbo::install_route_policy_parser();
    const json builtin = json::parse(R"({
      "a": {"checkpoint": "org/a:Q4", "recipe": "llamacpp", "labels": ["chat"]},
      "b": {"checkpoint": "org/b:Q4", "recipe": "llamacpp", "labels": ["chat"]},
      "router": {"recipe": "collection.router", "components": ["a", "b"], "version": "1",
                 "routing": {"candidates": ["a", "b"], "default_model": "a",
                             "rules": [{"id": "long", "match": {"min_chars": 100}, "route_to": "b"}]}},
      "broken": {"recipe": "collection.router", "components": ["a"], "version": "1.0", "routing": {}}})");
    nimbo::models::ModelComposition composition;
    composition.sources = [&builtin](std::map<std::string, json>&, nimbo::models::CatalogSet& set) {
        nimbo::models::RowParseOptions rows;
        rows.kind = "built-in model";
        const nimbo::models::CatalogDescriptor descriptor{.id = "server_models.json"};
        set.replace_all({nimbo::models::make_json_catalog(descriptor, std::make_shared<const json>(builtin), rows)});
    };
    composition.saved_options = [] { return json::object(); };
    composition.host_probe = [] { return nimbo::models::HostAvailability{.system_ram_gb = 64}; };
    nimbo::testing::LogCapture log;
    const nimbo::models::CompositionResult result = composition.run();
    const auto& policy = result.models.at("router").route_policy;
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->spec().rules.at(0).id, "long");
    EXPECT_EQ(policy->spec().default_model, "a");
    EXPECT_FALSE(result.models.at("broken").route_policy);
    EXPECT_TRUE(
        log.contains("Failed to parse routing policy for 'broken': Unsupported collection.router schema "
                     "version '1.0'; this parser implements version '1'"));
}

}  // namespace
