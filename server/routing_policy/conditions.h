#pragma once
// The compiled match expressions of a routing policy. A rule's MatchExpr
// becomes, once per compiled policy, a tree of immutable Conditions: all, any
// and not over leaves; a leaf is deterministic (keywords, a regular
// expression, byte-length bounds, the tools and images flags, metadata) or a
// classifier band (evaluation.h). Request threads evaluate one shared tree at
// once; everything an evaluation changes lives in its EvaluationContext.
// Regular expressions run on RE2, in linear time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/routing_policy/route_policy.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace nimbo {

struct EvaluationContext;

class Condition {
public:
    virtual ~Condition() = default;
    // Leaves record one trace entry through the context; combinators none.
    virtual bool evaluate(EvaluationContext& context) const = 0;
};

using ConditionPtr = std::shared_ptr<const Condition>;

// True at the first false operand not reached; operands in order.
class AllCondition final : public Condition {
public:
    // Throws std::invalid_argument for no operands or a null one.
    explicit AllCondition(std::vector<ConditionPtr> children);
    bool evaluate(EvaluationContext& context) const override;

private:
    const std::vector<ConditionPtr> children_;
};

class AnyCondition final : public Condition {
public:
    explicit AnyCondition(std::vector<ConditionPtr> children);
    bool evaluate(EvaluationContext& context) const override;

private:
    const std::vector<ConditionPtr> children_;
};

class NotCondition final : public Condition {
public:
    explicit NotCondition(ConditionPtr child);
    bool evaluate(EvaluationContext& context) const override;

private:
    const ConditionPtr child_;
};

// Substrings of the latest user text, ASCII letters compared in lower case.
class KeywordsCondition final : public Condition {
public:
    KeywordsCondition(std::vector<std::string> keywords, bool require_all);
    bool evaluate(EvaluationContext& context) const override;

private:
    const std::vector<std::string> keywords_;  // lower-cased
    const bool require_all_;
};

// Found anywhere in the latest user text; false above 1 MiB of text.
class RegexCondition final : public Condition {
public:
    explicit RegexCondition(std::shared_ptr<const re2::RE2> pattern);
    bool evaluate(EvaluationContext& context) const override;

private:
    const std::shared_ptr<const re2::RE2> pattern_;
};

// A byte-length bound (inclusive) of the latest user text or of all the text.
struct CharsBound {
    int64_t bytes = 0;
    bool is_max = false;    // an upper bound, else a lower one
    bool is_total = false;  // of all the text, else of the latest user text
};

class CharsCondition final : public Condition {
public:
    explicit CharsCondition(const CharsBound& bound) : bound_(bound) {}
    bool evaluate(EvaluationContext& context) const override;

private:
    const CharsBound bound_;
};

enum class BoolFeature : int { HasTools = 0, HasImages = 1 };

class BoolFeatureCondition final : public Condition {
public:
    BoolFeatureCondition(BoolFeature feature, bool expected) : feature_(feature), expected_(expected) {}
    bool evaluate(EvaluationContext& context) const override;

private:
    const BoolFeature feature_;
    const bool expected_;
};

enum class MetadataMode : int { Equals = 0, Any = 1, Exists = 2 };

// One request metadata entry; present means its value holds a non-blank byte.
class MetadataCondition final : public Condition {
public:
    struct Test {
        std::string key{};
        MetadataMode mode = MetadataMode::Equals;
        std::string equals_value{};
        std::set<std::string> any_values{};
        bool exists = false;
    };
    explicit MetadataCondition(Test test) : test_(std::move(test)) {}
    bool evaluate(EvaluationContext& context) const override;

private:
    const Test test_;
};

// Builds the condition of one leaf object; never returns null.
using LeafFactory = std::function<ConditionPtr(const nlohmann::json& leaf)>;
// Leaf key to the factory of its condition, ascending by key: the order in
// which a leaf's deterministic keys become conditions.
using LeafFactoryTable = std::map<std::string, LeafFactory>;

// "has_images", "has_tools", "keywords_all", "keywords_any", "max_chars",
// "max_total_chars", "metadata", "min_chars", "min_total_chars", "regex"; each
// is given an object holding only its key.
LeafFactoryTable deterministic_leaf_factories();

// The policy's leaf factory: a classifier band first (when the leaf names a
// classifier), then the deterministic keys in table order; several conditions
// make one AllCondition.
LeafFactory make_leaf_condition(ClassifierMap classifiers, LeafFactoryTable factories);

// Compiles the tree; throws std::invalid_argument, also for a node deeper than 64.
ConditionPtr compile_match_expression(const MatchExpr& expression, const LeafFactory& factory, int depth = 0);

// Empty when RE2 compiles the pattern (case-sensitive, UTF-8), else its error.
std::string policy_regex_error(const std::string& pattern);

// The comma-separated items of a metadata value, trimmed, without empty ones.
std::set<std::string> split_metadata_values(const std::string& value);

}  // namespace nimbo
