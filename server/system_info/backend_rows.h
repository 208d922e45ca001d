#pragma once
// One row per backend variant of every recipe, in recipe-table order and,
// within a recipe, in variant order; built once per process. The family
// pattern rules that decide which devices a row accepts live here too.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/recipes/recipe_catalog.h"

namespace nimbo {

using NameSet = std::set<std::string>;

// Restrictions on a matched family: operating systems and tessar release
// channels it is allowed with (empty: any).
struct FamilyRule {
    NameSet os;
    NameSet channels;
};

struct RecipeBackendRow {
    std::string recipe;
    std::string backend;
    backends::BackendTier tier = backends::BackendTier::Core;
    backends::BackendFormat format = backends::BackendFormat::Native;
    NameSet os;
    std::map<std::string, NameSet> devices;  // device type to family patterns; empty set: every family
    std::string device_summary;
    std::map<std::string, FamilyRule> family_rules;
};

const std::vector<RecipeBackendRow>& recipe_backend_rows();

// A pattern is a family, or (longer than one character, ending in an
// upper-case X) a prefix: "kv40X" accepts "kv400" but not "kv500". True for an
// empty set.
bool family_matches(const std::string& family, const NameSet& patterns);
// The rule under the family exactly, else of the first key that matches it as
// a pattern; null.
const FamilyRule* find_family_rule(const std::map<std::string, FamilyRule>& rules, const std::string& family);
// True without a rule; false when the rule's systems lack `os`; the channel
// decides when both it and the rule's channels are non-empty.
bool family_rule_allows(const std::map<std::string, FamilyRule>& rules, const std::string& family,
                        const std::string& os, const std::string& channel);

}  // namespace nimbo
