// The rules of a routing policy and their match expressions: the logical
// operators any, all and not over leaf conditions.

#include <algorithm>

#include "server/routing_policy/classifiers.h"
#include "server/routing_policy/conditions.h"
#include "server/routing_policy/policy_document_checks.h"
#include "server/routing_policy/route_policy.h"

namespace nimbo {

namespace {

using nlohmann::json;
using namespace policy_document;

// The root of a match has depth 0, so depth 64 is still parsed and 65 is refused, which bounds the
// recursion. The limit count in policy_limits.cpp stops at the same depth; raising only this value
// would let deeper leaves go uncounted.
constexpr int kMaxMatchDepth = 64;

const std::set<std::string>& rule_keys() {
    static const std::set<std::string> keys = {"id", "match", "route_to", "outputs"};
    return keys;
}

// Operators and leaf members share one set, so a node that mixes them passes the key check and is
// refused in parse_logical.
const std::set<std::string>& match_expression_keys() {
    static const std::set<std::string> keys = {
        "any",          "all",          "not",     "classifier", "label",     "min_score",       "max_score",
        "keywords_any", "keywords_all", "regex",   "min_chars",  "max_chars", "min_total_chars", "max_total_chars",
        "has_tools",    "has_images",   "metadata"};
    return keys;
}

const std::set<std::string>& metadata_keys() {
    static const std::set<std::string> keys = {"key", "equals", "any", "exists"};
    return keys;
}

// Explicit ASCII ranges keep the result independent of the locale.
bool is_rule_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Repeated strings are accepted; only an empty list and items that are empty or not strings are
// refused.
void validate_string_list(const json& value, const std::string& path) {
    if (!value.is_array() || value.empty()) refuse(path + " must be a non-empty array");
    for (std::size_t j = 0; j < value.size(); ++j)
        if (!is_non_empty_string(value[j])) refuse(indexed_path(path, j) + " must be a non-empty string");
}

std::optional<double> read_score_bound(const json& expression, const std::string& key, const std::string& path) {
    const auto it = expression.find(key);
    if (it == expression.end()) return std::nullopt;
    if (!it->is_number()) refuse(path + "." + key + " must be numeric");
    const double value = it->get<double>();
    // Both ends are allowed. The negated form also refuses NaN, for which every comparison is
    // false.
    if (!(value >= 0.0 && value <= 1.0)) refuse(path + "." + key + " must be in [0, 1]");
    return value;
}

// Returns whether the node has a classifier condition, which validate_leaf_condition adds to its
// count. Existence of the classifier is checked against the map, so the classifiers must be built
// before any rule is parsed.
bool validate_classifier_condition(const json& expression, const ClassifierMap& classifiers, const std::string& path) {
    if (!expression.contains("classifier")) {
        // These members only qualify a classifier condition and do not count as conditions
        // themselves.
        for (const char* key : {"label", "min_score", "max_score"})
            if (expression.contains(key)) refuse(path + "." + key + " requires a classifier condition");
        return false;
    }
    const std::string id = require_string(expression, "classifier", path);
    const auto found = classifiers.find(id);
    if (found == classifiers.end()) refuse(path + ".classifier references unknown classifier '" + id + "'");
    const Classifier& classifier = *found->second;
    const std::vector<std::string>& labels = classifier.labels();
    // A named label must be one of the classifier's own, so a classifier without labels refuses
    // any. With labels "a" and "b", no default and no label given, the rule would not say which
    // score it means and is refused. Without labels, leaving the label out is fine.
    if (expression.contains("label")) {
        const std::string label = read_optional_string(expression, "label", path);
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            refuse(path + ".label references unknown label '" + label + "' on classifier '" + id + "'");
    } else if (!labels.empty() && !classifier.default_label()) {
        refuse(path + " omits label but classifier '" + id + "' has no default_label");
    }
    const std::optional<double> min_score = read_score_bound(expression, "min_score", path);
    const std::optional<double> max_score = read_score_bound(expression, "max_score", path);
    // Equal bounds pass, as 0.4 with 0.4; a single bound has nothing to be compared with.
    if (min_score && max_score && *min_score > *max_score) refuse(path + " has min_score greater than max_score");
    return true;
}

// The caller must have found "regex" in the expression, since operator[] on a const json must not
// be given a missing key.
void validate_regex(const json& expression, const std::string& path) {
    if (!is_non_empty_string(expression["regex"])) refuse(path + ".regex must be a non-empty string");
    // Patterns run on a linear-time engine; what it cannot compile is refused
    // here, where the message can name the rule.
    if (const std::string error = policy_regex_error(expression["regex"].get<std::string>()); !error.empty())
        refuse(path + ".regex is not a supported pattern (" + error +
               "); patterns run on a linear-time engine without backreferences or lookaround");
}

void validate_metadata_condition(const json& value, const std::string& path) {
    check_known_keys(value, metadata_keys(), path);
    require_string(value, "key", path);
    // Each count is 0 or 1, so the sum is the number of comparators: a lone "key" gives 0, "any"
    // with "exists" gives 2, and both are refused.
    const auto comparators = value.count("exists") + value.count("any") + value.count("equals");
    if (comparators != 1) refuse(path + " must contain exactly one comparator: equals, any, or exists");
    // An empty string is a valid value for equals, whereas the items of "any" must be non-empty.
    if (value.contains("equals") && !value["equals"].is_string()) refuse(path + ".equals must be a string");
    if (value.contains("any")) validate_string_list(value["any"], path + ".any");
    if (value.contains("exists") && !value["exists"].is_boolean()) refuse(path + ".exists must be a boolean");
}

// Checks each member that is present and counts the conditions, so one leaf may combine several:
// {"regex": "a", "min_chars": 5} counts 2. Nothing is converted here; the JSON itself becomes the
// leaf.
void validate_leaf_condition(const json& expression, const ClassifierMap& classifiers, const std::string& path) {
    int conditions = validate_classifier_condition(expression, classifiers, path) ? 1 : 0;
    for (const char* key : {"keywords_any", "keywords_all"}) {
        if (!expression.contains(key)) continue;
        validate_string_list(expression[key], path + "." + key);
        ++conditions;
    }
    if (expression.contains("regex")) {
        validate_regex(expression, path);
        ++conditions;
    }
    for (const char* key : {"min_chars", "max_chars", "min_total_chars", "max_total_chars"}) {
        if (!expression.contains(key)) continue;
        const json& value = expression[key];
        // The library keeps non-negative parsed integers as unsigned, but a document built in code
        // may hold them as signed, so both forms are accepted. A floating-point 5.0 is refused.
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
            refuse(path + "." + key + " must be a non-negative integer");
        ++conditions;
    }
    for (const char* key : {"has_tools", "has_images"}) {
        if (!expression.contains(key)) continue;
        if (!expression[key].is_boolean()) refuse(path + "." + key + " must be a boolean");
        ++conditions;
    }
    if (expression.contains("metadata")) {
        validate_metadata_condition(expression["metadata"], path + ".metadata");
        ++conditions;
    }
    // This is where an empty object {} is refused.
    if (conditions == 0) refuse(path + " must contain at least one leaf condition");
}

// Calls parse_match_expression for each operand, one level deeper, and so forms the recursion that
// builds the tree. The caller guarantees that `op` is a member of the expression.
MatchExpr parse_logical(const json& expression, const std::string& op, const ClassifierMap& classifiers,
                        const std::string& path, int depth) {
    // The operator must be the only member: "any" beside "regex" makes the size 2.
    if (expression.size() != 1) refuse(path + " cannot mix logical operators with leaf conditions");
    const json& operand = expression[op];
    const std::string operand_path = path + "." + op;
    MatchExpr node;
    if (op == "not") {
        // The operand of not is a single expression. An array there is refused by the recursive
        // call, which accepts only objects.
        node.op = MatchOp::Not;
        node.children.push_back(parse_match_expression(operand, classifiers, operand_path, depth + 1));
        return node;
    }
    node.op = op == "any" ? MatchOp::Any : MatchOp::All;
    if (!operand.is_array() || operand.empty()) refuse(operand_path + " must be a non-empty array");
    // Children keep the document's order, and each gets its index in the path, as in
    // routing.rules[0].match.any[1].
    for (std::size_t j = 0; j < operand.size(); ++j)
        node.children.push_back(
            parse_match_expression(operand[j], classifiers, indexed_path(operand_path, j), depth + 1));
    return node;
}

// The candidates are searched by resolved name, so spec.candidates must already hold resolved
// names when the rules are parsed.
std::string parse_rule_target(const json& rule, const RoutePolicySpec& spec, const std::set<std::string>& components,
                              const RoutePolicyHooks& hooks, const std::string& path) {
    const std::string name = require_string(rule, "route_to", path);
    const std::string target_path = path + ".route_to";
    const std::string resolved = resolve_component(name, hooks, target_path);
    check_declared_component(resolved, name, components, hooks, target_path);
    if (std::find(spec.candidates.begin(), spec.candidates.end(), resolved) == spec.candidates.end())
        refuse(target_path + " '" + name + "' must be listed in routing.candidates");
    return resolved;
}

}  // namespace

MatchExpr parse_match_expression(const json& expression, const ClassifierMap& classifiers, const std::string& path,
                                 int depth) {
    // Tested before anything else, so a node that is too deep is not examined and the recursion
    // ends here.
    if (depth > kMaxMatchDepth) refuse(path + " exceeds maximum match expression depth");
    check_known_keys(expression, match_expression_keys(), path);
    const auto operators = expression.count("any") + expression.count("all") + expression.count("not");
    if (operators > 1) refuse(path + " must contain only one logical operator");
    // At most one operator is present by now, so the order of this loop does not affect the
    // result.
    for (const char* op : {"any", "all", "not"})
        if (expression.contains(op)) return parse_logical(expression, op, classifiers, path, depth);
    validate_leaf_condition(expression, classifiers, path);
    // The leaf keeps a copy of its validated JSON, so the tree does not depend on the document's
    // lifetime.
    return MatchExpr{.op = MatchOp::Leaf, .leaf = expression};
}

// Gives the rules in document order and throws at the first fault, so a returned list is complete.
// The candidates in `spec` and the classifier map must be filled beforehand, as the targets and
// the match expressions are checked against them.
std::vector<RuleSpec> parse_rules(const json& routing, const RoutePolicySpec& spec, const ClassifierMap& classifiers,
                                  const std::set<std::string>& components, const RoutePolicyHooks& hooks) {
    const json& list = require_key(routing, "rules", "routing");
    if (!list.is_array() || list.empty()) refuse("routing.rules must be a non-empty array");
    std::vector<RuleSpec> rules;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& rule = list[i];
        const std::string path = indexed_path("routing.rules", i);
        check_known_keys(rule, rule_keys(), path);
        RuleSpec parsed;
        parsed.id = require_string(rule, "id", path);
        // require_string has already refused an empty id, which all_of alone would accept.
        if (!std::all_of(parsed.id.begin(), parsed.id.end(), is_rule_id_char))
            refuse(path + ".id must match [A-Za-z0-9._-]");
        // Ids are compared exactly, so "A" and "a" are two different rules.
        if (!ids.insert(parsed.id).second) refuse(path + ".id duplicates rule id '" + parsed.id + "'");
        parsed.match = parse_match_expression(require_key(rule, "match", path), classifiers, path + ".match", 0);
        parsed.route_to = parse_rule_target(rule, spec, components, hooks, path);
        // Without outputs the member keeps the value RuleSpec gives it; when present it must be an
        // object, though an empty one is accepted.
        if (rule.contains("outputs")) {
            if (!rule["outputs"].is_object()) refuse(path + ".outputs must be an object");
            parsed.outputs = rule["outputs"];
        }
        rules.push_back(std::move(parsed));
    }
    return rules;
}

}  // namespace nimbo
