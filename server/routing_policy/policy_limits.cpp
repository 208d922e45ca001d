/*
 * Measures a routing section while it is still raw JSON and throws at the first member that
 * exceeds a limit. The candidate and rule lists are measured first, then one LimitCount walks the
 * classifiers and the rules' match expressions, adding to totals that span the whole policy.
 * Members of an unexpected shape count as nothing, so the walk needs no earlier validation.
 */
#include "server/routing_policy/policy_limits.h"

#include <string>

#include <nlohmann/json.hpp>

#include "server/routing_policy/policy_document_checks.h"

namespace nimbo {

namespace {

using nlohmann::json;
using namespace policy_document;

// The parse refuses deeper expressions itself; the count stops there too.
constexpr int kMaxCountedDepth = 64;

// Adds to one running total of the policy and refuses the member that takes it past its limit.
void add(std::size_t& total, std::size_t count, std::size_t limit, const std::string& path, const char* what) {
    total += count;
    // A total equal to the limit passes: with a limit of 100, going from 99 to 100 is accepted and
    // the next one is refused.
    if (total > limit)
        refuse(path + " brings the policy's " + what + " past " + std::to_string(limit) + ", the most a policy holds");
}

std::size_t array_size(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? it->size() : 0;
}

// The totals belong to the policy, not to one rule or classifier, so a single instance must see
// them all. It keeps a reference to the limits, which must outlive it.
class LimitCount {
public:
    explicit LimitCount(const RoutePolicyLimits& limits) : limits_(limits) {}

    // Walks down through the operators and counts the nodes that have none. For {"any": [{"regex":
    // "a"}, {"not": {"regex": "b"}}]} that makes 2 conditions and 2 patterns; the "any" and "not"
    // nodes add nothing.
    void expression(const json& node, const std::string& path, int depth) {
        if (!node.is_object() || depth > kMaxCountedDepth) return;
        bool logical = false;
        if (const auto it = node.find("not"); it != node.end()) {
            logical = true;
            expression(*it, path + ".not", depth + 1);
        }
        for (const char* key : {"any", "all"}) {
            const auto it = node.find(key);
            if (it == node.end()) continue;
            // Set before the array test, so that an operator with a malformed operand does not
            // make its node count as a leaf.
            logical = true;
            if (!it->is_array()) continue;
            for (std::size_t i = 0; i < it->size(); ++i)
                expression((*it)[i], indexed_path(path + "." + key, i), depth + 1);
        }
        if (!logical) leaf(node, path);
    }

    // Labels, question criteria, concept names and phrases share one total. With reference_phrases
    // {"a": ["x", "y"], "b": ["z"]} the 2 names and 3 phrases add 5.
    void classifier(const json& entry, const std::string& path) {
        if (!entry.is_object()) return;
        add(labels_, array_size(entry, "labels"), limits_.labels, path + ".labels", "labels");
        if (const auto question = entry.find("question"); question != entry.end() && question->is_object())
            add(labels_, array_size(*question, "criteria"), limits_.labels, path + ".question.criteria", "labels");
        const auto phrases = entry.find("reference_phrases");
        if (phrases == entry.end() || !phrases->is_object()) return;
        const std::string phrases_path = path + ".reference_phrases";
        // The names are counted on their own, so concepts with empty lists still use up the limit.
        add(labels_, phrases->size(), limits_.labels, phrases_path, "labels");
        for (const auto& [name, list] : phrases->items())
            add(labels_, list.is_array() ? list.size() : 0, limits_.labels, phrases_path + "." + name, "labels");
    }

private:
    // A leaf is one condition however many members it combines; its keywords and its regex are
    // counted in their own totals besides.
    void leaf(const json& node, const std::string& path) {
        add(conditions_, 1, limits_.conditions, path, "conditions");
        for (const char* key : {"keywords_any", "keywords_all"})
            add(keywords_, array_size(node, key), limits_.keywords, path + "." + key, "keywords");
        const auto regex = node.find("regex");
        if (regex == node.end() || !regex->is_string()) return;
        // This is the length in bytes, so a character that takes two bytes in UTF-8 counts twice.
        const std::size_t bytes = regex->get_ref<const std::string&>().size();
        if (bytes > limits_.pattern_bytes)
            refuse(path + ".regex is " + std::to_string(bytes) + " bytes long; a pattern holds at most " +
                   std::to_string(limits_.pattern_bytes));
        add(patterns_, 1, limits_.patterns, path + ".regex", "patterns");
    }

    const RoutePolicyLimits& limits_;
    std::size_t conditions_ = 0;
    std::size_t keywords_ = 0;
    std::size_t patterns_ = 0;
    std::size_t labels_ = 0;
};

void check_list_size(const json& routing, const char* key, std::size_t limit) {
    const std::size_t size = array_size(routing, key);
    if (size > limit)
        refuse(std::string("routing.") + key + " holds " + std::to_string(size) + " entries; a policy holds at most " +
               std::to_string(limit));
}

}  // namespace

const RoutePolicyLimits& route_policy_limits() {
    // Initialised once, on the first call; the returned reference stays valid afterwards, which
    // LimitCount needs.
    static const RoutePolicyLimits limits;
    return limits;
}

void check_route_policy_limits(const json& routing, const RoutePolicyLimits& limits) {
    if (!routing.is_object()) return;
    check_list_size(routing, "candidates", limits.candidates);
    check_list_size(routing, "rules", limits.rules);
    LimitCount count(limits);
    if (const auto classifiers = routing.find("classifiers"); classifiers != routing.end() && classifiers->is_array())
        for (std::size_t i = 0; i < classifiers->size(); ++i)
            count.classifier((*classifiers)[i], indexed_path("routing.classifiers", i));
    const auto rules = routing.find("rules");
    if (rules == routing.end() || !rules->is_array()) return;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const json& rule = (*rules)[i];
        if (!rule.is_object()) continue;
        // The depth starts at 0 as it does in parse_rules, so both walks reach the same level
        // before they stop.
        if (const auto match = rule.find("match"); match != rule.end())
            count.expression(*match, indexed_path("routing.rules", i) + ".match", 0);
    }
}

}  // namespace nimbo
