/*
 * Turns the keys of a model set into two maps, from names to keys and from keys to display names.
 * Keys are grouped by bare name and ranked; the winner takes the bare name and the losers get a
 * prefixed one. Unprefixed keys without a cloud provider then also answer to their "builtin."
 * form. Additional names join last, since their place depends on the entries already made.
 */
#include "server/models/store/name_index.h"

#include <algorithm>
#include <vector>

#include "server/recipes/recipe_catalog.h"

namespace nimbo::models {
namespace {

constexpr std::pair<NameScope, const char*> kPrefixes[] = {
    {NameScope::User, "user."}, {NameScope::Extra, "extra."}, {NameScope::Builtin, "builtin."}};

const std::string kBuiltinPrefix = "builtin.";

struct NameClaim {
    std::string key;
    NameScope scope = NameScope::Builtin;
    std::string bare;
    bool cloud = false;  // an unprefixed key of a cloud provider's model
};

// The cloud flag is set for unprefixed keys alone: a prefixed key ranks by its scope even when its
// model has a cloud_provider.
NameClaim claim_of(const std::string& key, const ModelInfo& model) {
    if (const auto scoped = parse_scoped_name(key)) return {key, scoped->first, scoped->second, false};
    return {key, NameScope::Builtin, key, !model.cloud_provider.empty()};
}

int rank_of(const NameClaim& claim) {
    if (claim.cloud) return 1;
    switch (claim.scope) {
    case NameScope::User:
        return 0;
    case NameScope::Extra:
        return 2;
    case NameScope::Builtin:
        return 3;
    }
    return 99;
}

// Step 5: a name of additional_names joins the index.
void add_additional_name(NameIndex& index, const std::map<std::string, ModelInfo>& models, const std::string& holder,
                         const std::string& name) {
    // A prefixed name does not displace a model's own key, but it replaces an entry made earlier,
    // so of two holders the later key wins.
    if (parse_scoped_name(name)) {
        if (!models.count(name)) index.scoped_by_name[name] = holder;
        return;
    }
    const auto taken = index.scoped_by_name.find(name);
    if (taken == index.scoped_by_name.end()) {
        index.scoped_by_name.emplace(name, holder);
        return;
    }
    const std::string current = taken->second;
    const auto model = models.find(current);
    if (model == models.end()) return;
    const NameClaim claim = claim_of(current, model->second);
    // Only a plain built-in gives the name up. With "phi" held by the built-in key "phi" and
    // listed by "user.x", "phi" then leads to "user.x" and "builtin.phi" to "phi". A user, extra
    // or cloud model keeps it.
    if (claim.scope != NameScope::Builtin || claim.cloud) return;
    // The name moves from the built-in model, which stays reachable by scope.
    index.display_by_scoped[current] = kBuiltinPrefix + name;
    index.scoped_by_name[kBuiltinPrefix + name] = current;
    index.scoped_by_name[name] = holder;
}

}  // namespace

std::string scoped_name(NameScope scope, const std::string& bare) {
    for (const auto& [s, prefix] : kPrefixes)
        if (s == scope) return prefix + bare;
    return bare;
}

std::optional<std::pair<NameScope, std::string>> parse_scoped_name(const std::string& name) {
    for (const auto& [scope, prefix] : kPrefixes) {
        const std::string_view p(prefix);
        if (name.compare(0, p.size(), p) == 0) return std::make_pair(scope, name.substr(p.size()));
    }
    return std::nullopt;
}

NameIndex build_name_index(const std::map<std::string, ModelInfo>& models) {
    NameIndex index;
    std::map<std::string, std::vector<NameClaim>> groups;
    for (const auto& [key, model] : models) {
        NameClaim claim = claim_of(key, model);
        groups[claim.bare].push_back(std::move(claim));
    }

    for (auto& [bare, claims] : groups) {
        // Stable, so claims of equal rank stay in key order.
        std::stable_sort(claims.begin(), claims.end(),
                         [](const NameClaim& a, const NameClaim& b) { return rank_of(a) < rank_of(b); });
        const NameClaim& winner = claims.front();
        index.scoped_by_name[bare] = winner.key;
        // A winning user or extra collection answers to its bare name but is shown with its
        // prefix, "user.mix" rather than "mix".
        const bool scoped_display = (winner.scope == NameScope::User || winner.scope == NameScope::Extra) &&
                                    backends::is_collection_recipe(models.at(winner.key).recipe);
        index.display_by_scoped[winner.key] = scoped_display ? scoped_name(winner.scope, bare) : bare;
        // With keys "user.phi" and "phi", the first wins "phi" and the second is shown as, and
        // found by, "builtin.phi". A losing "extra.phi" has its alternative as its key already, so
        // it needs no entry.
        for (size_t i = 1; i < claims.size(); ++i) {
            const std::string alternative = scoped_name(claims[i].scope, bare);
            index.display_by_scoped[claims[i].key] = alternative;
            if (alternative != claims[i].key) index.scoped_by_name[alternative] = claims[i].key;
        }
    }

    for (const auto& [key, model] : models) {
        if (parse_scoped_name(key) || !model.cloud_provider.empty()) continue;
        index.scoped_by_name.emplace(kBuiltinPrefix + key, key);
    }

    for (const auto& [key, model] : models)
        for (const std::string& name : model.additional_names) add_additional_name(index, models, key, name);
    return index;
}

}  // namespace nimbo::models
