/*
 * Turns a rule's match tree into shared condition objects and evaluates them against a request.
 * Compilation recurses through compile_match_expression(), which hands each leaf's JSON to a
 * factory; the parsers behind it refuse bad settings with std::invalid_argument, so evaluation
 * need not check them again. During evaluation the combinators stop at the first child that
 * settles the answer, while the leaves read the request's features from the context and record
 * their result there.
 */
#include "server/routing_policy/conditions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "server/routing_policy/classifiers.h"
#include "server/routing_policy/evaluation.h"
#include "server/routing_policy/routing_features.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using nlohmann::json;

// Bounds the recursion of compiling and, through the shape of the tree, of evaluating. The root
// has depth 0, so a node at depth 64 still compiles and one at 65 is refused.
constexpr int kMaxMatchDepth = 64;
constexpr std::size_t kMaxRegexTextBytes = 1048576;
constexpr const char* kBlank = " \t\r\n";

// Marked noreturn so that a function can end on it: compile_match_expression() needs no return
// after its switch.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Runs at construction, so evaluate() can dereference its children unchecked. It also keeps out
// the empty list, for which an all would hold and an any would fail without a single test.
void check_children(const std::vector<ConditionPtr>& children, const char* name) {
    if (children.empty()) refuse(std::string(name) + " condition requires at least one child");
    for (const ConditionPtr& child : children)
        if (!child) refuse(std::string(name) + " condition contains a null child");
}

std::shared_ptr<const re2::RE2> compile_regex(const std::string& pattern, std::string& error) {
    re2::RE2::Options options;
    // RE2 would otherwise write its own log line for a bad pattern; here the error goes back to
    // the caller instead.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(pattern, options);
    if (compiled->ok()) return compiled;
    error = compiled->error();
    if (!compiled->error_arg().empty() && error.find(compiled->error_arg()) == std::string::npos)
        error += ": " + compiled->error_arg();
    return nullptr;
}

ConditionPtr parse_keywords_leaf(const json& leaf, const std::string& key) {
    const json& value = leaf.at(key);
    if (!value.is_array() || value.empty()) refuse(key + " requires a non-empty array of strings");
    std::vector<std::string> keywords;
    for (const json& item : value) {
        // An empty keyword is found in every text, so it would make keywords_any hold for all
        // requests and add nothing to keywords_all.
        if (!item.is_string() || item.get_ref<const std::string&>().empty())
            refuse(key + " items must be non-empty strings");
        // Lowered here because evaluate() searches the lowered text: a keyword kept as "Deploy"
        // could not match.
        keywords.push_back(utils::to_lower(item.get<std::string>()));
    }
    return std::make_shared<KeywordsCondition>(std::move(keywords), key == "keywords_all");
}

ConditionPtr parse_chars_leaf(const json& leaf, const std::string& key) {
    const json& value = leaf.at(key);
    // The JSON library keeps signed and unsigned integers apart, and each kind needs its own test
    // before the value becomes an int64_t. 9223372036854775807 passes; 9223372036854775808 and -1
    // are refused, and so is 5.0, which is a float.
    const bool fits = value.is_number_unsigned()
                          ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          : value.is_number_integer() && value.get<int64_t>() >= 0;
    if (!fits) refuse(key + " requires a non-negative integer");
    return std::make_shared<CharsCondition>(CharsBound{.bytes = value.get<int64_t>(),
                                                       .is_max = key.starts_with("max_"),
                                                       .is_total = key.find("_total_") != std::string::npos});
}

ConditionPtr parse_bool_feature_leaf(const json& leaf, const std::string& key) {
    const json& value = leaf.at(key);
    if (!value.is_boolean()) refuse(key + " requires a boolean");
    // Any key but has_tools means images. This holds because deterministic_leaf_factories()
    // registers just these two keys with this parser; a third flag would need its own case here.
    const BoolFeature feature = key == "has_tools" ? BoolFeature::HasTools : BoolFeature::HasImages;
    return std::make_shared<BoolFeatureCondition>(feature, value.get<bool>());
}

// The patterns of a policy are outside input, so they run on RE2, whose search
// time is linear in the text; no nesting of quantifiers can make it backtrack.
ConditionPtr parse_regex_leaf(const json& leaf) {
    const json& value = leaf.at("regex");
    if (!value.is_string()) refuse("regex requires a string pattern");
    const std::string& pattern = value.get_ref<const std::string&>();
    if (pattern.empty()) refuse("regex pattern must be non-empty (an empty pattern matches everything)");
    std::string error;
    auto compiled = compile_regex(pattern, error);
    if (!compiled) refuse("regex pattern is not supported by the linear-time engine: " + error);
    return std::make_shared<RegexCondition>(std::move(compiled));
}

ConditionPtr parse_metadata_leaf(const json& leaf) {
    const json& value = leaf.at("metadata");
    if (!value.is_object()) refuse("metadata requires an object");
    if (!value.contains("key") || !value["key"].is_string() || value["key"].get_ref<const std::string&>().empty())
        refuse("metadata requires a non-empty string 'key'");
    // count() on an object gives 0 or 1 per key, so the sum is the number of comparators named.
    // With exactly one, the last branch below can take "exists" for granted.
    if (value.count("equals") + value.count("any") + value.count("exists") != 1)
        refuse("metadata requires exactly one comparator (equals/any/exists)");
    MetadataCondition::Test test{.key = value["key"].get<std::string>()};
    if (value.contains("equals")) {
        if (!value["equals"].is_string()) refuse("metadata 'equals' must be a string");
        test.mode = MetadataMode::Equals;
        test.equals_value = value["equals"].get<std::string>();
    } else if (value.contains("any")) {
        const json& any = value["any"];
        if (!any.is_array() || any.empty()) refuse("metadata 'any' must be a non-empty array of strings");
        for (const json& item : any) {
            if (!item.is_string() || item.get_ref<const std::string&>().empty())
                refuse("metadata 'any' items must be non-empty strings");
            test.any_values.insert(item.get<std::string>());
        }
        test.mode = MetadataMode::Any;
    } else {
        if (!value["exists"].is_boolean()) refuse("metadata 'exists' must be a boolean");
        test.mode = MetadataMode::Exists;
        test.exists = value["exists"].get<bool>();
    }
    return std::make_shared<MetadataCondition>(std::move(test));
}

std::optional<double> read_band_bound(const json& leaf, const char* key) {
    // An absent bound stays nullopt instead of becoming a number, since ClassifierBandCondition
    // applies its default only if both are absent.
    if (!leaf.contains(key)) return std::nullopt;
    if (!leaf[key].is_number()) refuse(std::string("classifier leaf ") + key + " must be numeric");
    return leaf[key].get<double>();
}

ConditionPtr make_band(const json& leaf, const ClassifierMap& classifiers) {
    const json& id_value = leaf["classifier"];
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty())
        refuse("classifier leaf requires non-empty classifier id");
    const std::string id = id_value.get<std::string>();
    // Resolved while compiling, so a rule that names a classifier the policy lacks stops the
    // policy from being built instead of failing request by request.
    const auto found = classifiers.find(id);
    if (found == classifiers.end()) refuse("unknown classifier reference: " + id);
    const Classifier& classifier = *found->second;
    std::optional<std::string> label;
    if (leaf.contains("label")) {
        if (!leaf["label"].is_string() || leaf["label"].get_ref<const std::string&>().empty())
            refuse("classifier leaf label must be a non-empty string");
        label = leaf["label"].get<std::string>();
        const auto& labels = classifier.labels();
        if (std::find(labels.begin(), labels.end(), *label) == labels.end())
            refuse("classifier '" + id + "' has no label: " + *label);
    } else if (!classifier.labels().empty() && !classifier.default_label()) {
        // With neither a label nor a default, the condition could not tell which of several scores
        // to compare. A classifier that declares no labels passes; chosen_score() then takes the
        // sole score, if there is just one.
        refuse("classifier leaf omits label but classifier has no default_label: " + id);
    }
    // The condition shares ownership of the classifier, which therefore lives at least as long as
    // the tree. A min_score above max_score is refused by the constructor.
    return std::make_shared<ClassifierBandCondition>(
        found->second, std::move(label), read_band_bound(leaf, "min_score"), read_band_bound(leaf, "max_score"));
}

// A leaf with several keys needs all of them to hold: keywords_any ["bug"] beside min_chars 20
// rejects a 10-byte text even if it contains "bug". As the band goes in first, it is also
// evaluated first, and when it fails the deterministic keys are neither tested nor traced.
ConditionPtr build_leaf(const json& leaf, const ClassifierMap& classifiers, const LeafFactoryTable& factories) {
    if (!leaf.is_object()) refuse("leaf condition must be an object");
    std::vector<ConditionPtr> collected;
    if (leaf.contains("classifier")) {
        collected.push_back(make_band(leaf, classifiers));
    } else {
        // Band settings mean nothing to the deterministic factories, so beside another key they
        // would otherwise be dropped in silence.
        for (const char* key : {"label", "min_score", "max_score"})
            if (leaf.contains(key)) refuse(std::string("classifier leaf field requires classifier: ") + key);
    }
    for (const auto& [key, factory] : factories) {
        if (!leaf.contains(key)) continue;
        if (!factory) refuse("deterministic leaf factory is null: " + key);
        ConditionPtr condition = factory(json{{key, leaf[key]}});
        if (!condition) refuse("deterministic leaf factory returned null: " + key);
        collected.push_back(std::move(condition));
    }
    if (collected.empty()) refuse("unknown leaf condition");
    if (collected.size() == 1) return collected.front();
    return std::make_shared<AllCondition>(std::move(collected));
}

std::vector<ConditionPtr> compile_match_children(const MatchExpr& expression, const LeafFactory& factory, int depth) {
    std::vector<ConditionPtr> children;
    children.reserve(expression.children.size());
    for (const MatchExpr& child : expression.children)
        children.push_back(compile_match_expression(child, factory, depth + 1));
    return children;
}

const char* chars_key(const CharsBound& bound) {
    if (bound.is_total) return bound.is_max ? "max_total_chars" : "min_total_chars";
    return bound.is_max ? "max_chars" : "min_chars";
}

}  // namespace

AllCondition::AllCondition(std::vector<ConditionPtr> children) : children_(std::move(children)) {
    check_children(children_, "all");
}

bool AllCondition::evaluate(EvaluationContext& context) const {
    // Stops at the first false child, so the later ones are not run, call no classifier and leave
    // no trace entry.
    for (const ConditionPtr& child : children_)
        if (!child->evaluate(context)) return false;
    return true;
}

AnyCondition::AnyCondition(std::vector<ConditionPtr> children) : children_(std::move(children)) {
    check_children(children_, "any");
}

bool AnyCondition::evaluate(EvaluationContext& context) const {
    // Stops at the first true child, so a deterministic leaf placed ahead of a classifier can
    // spare its call.
    for (const ConditionPtr& child : children_)
        if (child->evaluate(context)) return true;
    return false;
}

NotCondition::NotCondition(ConditionPtr child) : child_(std::move(child)) {
    if (!child_) refuse("not condition requires one child");
}

bool NotCondition::evaluate(EvaluationContext& context) const { return !child_->evaluate(context); }

KeywordsCondition::KeywordsCondition(std::vector<std::string> keywords, bool require_all)
    : keywords_(std::move(keywords)), require_all_(require_all) {}

bool KeywordsCondition::evaluate(EvaluationContext& context) const {
    const std::string& text = context.lowered_text();
    // Starts from the answer that stands if no keyword settles the matter. For "bug" and "crash"
    // on the text "a bug", keywords_any stops at "bug" with true, while keywords_all passes "bug",
    // misses "crash" and stops with false.
    bool result = require_all_;
    for (const std::string& keyword : keywords_) {
        const bool found = text.find(keyword) != std::string::npos;
        if (found != require_all_) {
            result = found;
            break;
        }
    }
    context.record(require_all_ ? "keywords_all" : "keywords_any", result);
    return result;
}

RegexCondition::RegexCondition(std::shared_ptr<const re2::RE2> pattern) : pattern_(std::move(pattern)) {}

bool RegexCondition::evaluate(EvaluationContext& context) const {
    const std::string& text = context.features->text;
    // The size test comes first, so an oversized text is not searched at all; the result is still
    // recorded.
    const bool result = text.size() <= kMaxRegexTextBytes && re2::RE2::PartialMatch(text, *pattern_);
    context.record("regex", result);
    return result;
}

bool CharsCondition::evaluate(EvaluationContext& context) const {
    const uint64_t value = bound_.is_total ? context.features->total_chars : context.features->chars;
    // The cast keeps both sides unsigned and loses nothing, because parse_chars_leaf() lets no
    // negative bound through. A length of 20 satisfies min_chars 20 as well as max_chars 20.
    const uint64_t bound = static_cast<uint64_t>(bound_.bytes);
    const bool result = bound_.is_max ? value <= bound : value >= bound;
    context.record(chars_key(bound_), result);
    return result;
}

bool BoolFeatureCondition::evaluate(EvaluationContext& context) const {
    const bool has = feature_ == BoolFeature::HasTools ? context.features->has_tools : context.features->has_images;
    // Compares with the expected value, so a leaf with has_tools set to false holds for requests
    // without tools.
    const bool result = has == expected_;
    context.record(feature_ == BoolFeature::HasTools ? "has_tools" : "has_images", result);
    return result;
}

bool MetadataCondition::evaluate(EvaluationContext& context) const {
    const auto& metadata = context.features->metadata;
    const auto entry = metadata.find(test_.key);
    // A value of blanks only counts as absent, so "exists": false holds for it just as for a
    // missing key.
    const bool present = entry != metadata.end() && entry->second.find_first_not_of(kBlank) != std::string::npos;
    bool result = false;
    switch (test_.mode) {
    case MetadataMode::Equals:
        // Compares the whole value untrimmed: "gold " does not equal "gold", whereas the any mode
        // would accept it, since split_metadata_values() trims.
        result = present && entry->second == test_.equals_value;
        break;
    case MetadataMode::Any:
        if (present)
            for (const std::string& item : split_metadata_values(entry->second))
                result = result || test_.any_values.count(item) != 0;
        break;
    case MetadataMode::Exists:
        result = present == test_.exists;
        break;
    }
    context.record("metadata", result);
    return result;
}

LeafFactoryTable deterministic_leaf_factories() {
    LeafFactoryTable table;
    // Each lambda keeps its own std::string copy of the key, because one parser serves several
    // keys and has to know which one it was registered for.
    for (const char* key : {"keywords_any", "keywords_all"})
        table[key] = [key = std::string(key)](const json& leaf) { return parse_keywords_leaf(leaf, key); };
    for (const char* key : {"min_chars", "max_chars", "min_total_chars", "max_total_chars"})
        table[key] = [key = std::string(key)](const json& leaf) { return parse_chars_leaf(leaf, key); };
    for (const char* key : {"has_tools", "has_images"})
        table[key] = [key = std::string(key)](const json& leaf) { return parse_bool_feature_leaf(leaf, key); };
    table["regex"] = parse_regex_leaf;
    table["metadata"] = parse_metadata_leaf;
    return table;
}

// Both tables move into the closure, so the factory stays usable after the caller's copies are
// gone.
LeafFactory make_leaf_condition(ClassifierMap classifiers, LeafFactoryTable factories) {
    return [classifiers = std::move(classifiers), factories = std::move(factories)](const json& leaf) {
        return build_leaf(leaf, classifiers, factories);
    };
}

ConditionPtr compile_match_expression(const MatchExpr& expression, const LeafFactory& factory, int depth) {
    if (depth > kMaxMatchDepth) refuse("match expression nesting exceeds maximum depth");
    switch (expression.op) {
    case MatchOp::Leaf: {
        if (!factory) refuse("leaf factory is required");
        ConditionPtr condition = factory(expression.leaf);
        if (!condition) refuse("leaf factory returned null condition");
        return condition;
    }
    case MatchOp::All:
        if (expression.children.empty()) refuse("all expression requires at least one child");
        return std::make_shared<AllCondition>(compile_match_children(expression, factory, depth));
    case MatchOp::Any:
        if (expression.children.empty()) refuse("any expression requires at least one child");
        return std::make_shared<AnyCondition>(compile_match_children(expression, factory, depth));
    case MatchOp::Not:
        // Checked ahead of front(), which is undefined on an empty vector.
        if (expression.children.size() != 1) refuse("not expression requires exactly one child");
        return std::make_shared<NotCondition>(
            compile_match_expression(expression.children.front(), factory, depth + 1));
    }
    refuse("unsupported match expression op");
}

// Shares compile_regex() with the regex leaf, so both use the same options and agree on what RE2
// accepts. The empty pattern gives no error here; parse_regex_leaf() refuses it separately.
std::string policy_regex_error(const std::string& pattern) {
    std::string error;
    return compile_regex(pattern, error) ? std::string() : error;
}

std::set<std::string> split_metadata_values(const std::string& value) {
    std::set<std::string> items;
    std::size_t start = 0;
    // For "a, b,,a" the pieces are "a", " b" trimmed to "b", an empty one that is skipped, and a
    // second "a" that the set absorbs, which leaves a and b. At the last piece comma becomes the
    // size, 7, so start becomes 8 and the loop ends.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (std::string item = utils::trim(value.substr(start, comma - start)); !item.empty())
            items.insert(std::move(item));
        start = comma + 1;
    }
    return items;
}

}  // namespace nimbo
