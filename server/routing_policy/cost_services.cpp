/*
 * Supplies the price lookup behind a decision's estimate and keeps the results in one cache shared
 * by all services made here. A call reads the model set's generation, tries the cache, and on a
 * miss runs the lookup without the lock. A separate set remembers which candidates have already
 * had a failure logged.
 */
#include "server/routing_policy/cost_services.h"

#include <map>
#include <mutex>
#include <set>

#include "server/router/router.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

struct CostCache {
    std::mutex mutex;
    std::map<std::string, CostInfo> entries;  // guarded by mutex
    uint64_t generation = 0;                  // guarded by mutex; the set the entries belong to
};

CostCache& cost_cache() {
    static CostCache cache;
    return cache;
}

struct LoggedCandidates {
    std::mutex mutex;
    std::set<std::string> names;  // guarded by mutex; never shrinks
};

LoggedCandidates& logged_candidates() {
    static LoggedCandidates logged;
    return logged;
}

CostInfo cached_cost_of(const CostLookup& lookup, const ModelSetGeneration& generation, const std::string& model) {
    const uint64_t current = generation();
    CostCache& cache = cost_cache();
    {
        std::lock_guard lock(cache.mutex);
        // Only a newer generation clears the cache. With the cache at 6, a caller that read 5
        // leaves the entries alone and neither reads nor stores any.
        if (cache.generation < current) {
            cache.entries.clear();
            cache.generation = current;
        }
        if (cache.generation == current)
            if (const auto it = cache.entries.find(model); it != cache.entries.end()) return it->second;
    }
    CostInfo cost = lookup(model);
    std::lock_guard lock(cache.mutex);
    // Tested again because another thread may have moved the cache on during the unlocked lookup,
    // and an old price must not enter the new set. If two threads looked up one model, emplace()
    // keeps the first entry.
    if (cache.generation == current) cache.entries.emplace(model, cost);
    return cost;
}

}  // namespace

CostServices make_cost_services(CostLookup lookup, ModelSetGeneration generation) {
    cost_cache();
    CostServices services;
    services.cost_of = [lookup = std::move(lookup), generation = std::move(generation)](const std::string& model) {
        return cached_cost_of(lookup, generation, model);
    };
    return services;
}

CostServices make_cost_services(Router& router) {
    return make_cost_services(
        [&router](const std::string& model) {
            const std::optional<ModelInfo> info = router.find_model_info(model);
            return info ? cost_info_from_model(*info) : CostInfo{};
        },
        [&router] { return router.model_set_generation(); });
}

void log_cost_of_failure_once(const std::string& candidate, const std::string& text) {
    LoggedCandidates& logged = logged_candidates();
    {
        std::lock_guard lock(logged.mutex);
        // insert() tests and marks in one step under the lock, so of two threads failing at once
        // only one logs.
        if (!logged.names.insert(candidate).second) return;
    }
    LOG_WARNING("Routing") << log::printable("CostServices::cost_of threw for candidate '" + candidate + "': " + text +
                                             " (further throws for this candidate suppressed)");
}

}  // namespace nimbo
