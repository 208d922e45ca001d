#include "server/system_info/backend_rows.h"

namespace nimbo {

namespace {

bool pattern_matches(const std::string& pattern, const std::string& family) {
    if (pattern == family) return true;
    if (pattern.size() < 2 || pattern.back() != 'X') return false;
    const size_t prefix = pattern.size() - 1;
    return family.size() >= prefix && family.compare(0, prefix, pattern, 0, prefix) == 0;
}

std::vector<RecipeBackendRow> build_rows() {
    std::vector<RecipeBackendRow> rows;
    for (const backends::RecipeDef* def : backends::recipe_defs()) {
        for (const backends::BackendVariant& variant : def->backends) {
            RecipeBackendRow row{def->name,  variant.name,    variant.tier,           variant.format,
                                 variant.os, variant.devices, variant.device_summary, {}};
            for (const auto& [family, limit] : variant.family_limits)
                row.family_rules[family] = {limit.os, limit.channels};
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace

const std::vector<RecipeBackendRow>& recipe_backend_rows() {
    static const std::vector<RecipeBackendRow> rows = build_rows();
    return rows;
}

bool family_matches(const std::string& family, const NameSet& patterns) {
    if (patterns.empty() || patterns.count(family)) return true;
    for (const std::string& pattern : patterns) {
        if (pattern_matches(pattern, family)) return true;
    }
    return false;
}

const FamilyRule* find_family_rule(const std::map<std::string, FamilyRule>& rules, const std::string& family) {
    if (const auto it = rules.find(family); it != rules.end()) return &it->second;
    for (const auto& [pattern, rule] : rules) {
        if (pattern_matches(pattern, family)) return &rule;
    }
    return nullptr;
}

bool family_rule_allows(const std::map<std::string, FamilyRule>& rules, const std::string& family,
                        const std::string& os, const std::string& channel) {
    const FamilyRule* rule = find_family_rule(rules, family);
    if (rule == nullptr) return true;
    if (!rule->os.empty() && !rule->os.count(os)) return false;
    if (!channel.empty() && !rule->channels.empty()) return rule->channels.count(channel) > 0;
    return true;
}

}  // namespace nimbo
