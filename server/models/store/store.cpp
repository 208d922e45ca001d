/*
 * Answers model lookups from an atomically loaded snapshot and builds the next one under a lock. A
 * read first goes through ensure_current, which runs the composer when the set is stale; a Write
 * edits working_models_ instead. Both paths end in publish_locked, which derives the name index
 * and the recipe and helper sets afresh. Two counters, one for publications and one for
 * invalidations, tell a composition whether the set moved while it ran. Each lookup resolves its
 * name and fetches its model from the same snapshot, so the two cannot disagree.
 */
#include "server/models/store/store.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "server/models/store/alias_manager.h"
#include "server/models/store/host_fit_filter.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelStore";
constexpr int kMaxRebuildAttempts = 4;
const std::string kLatest = ":latest";

std::mutex& classifiers_mutex() {
    static std::mutex m;
    return m;
}

RoutePolicyClassifiers& classifiers_slot() {
    static RoutePolicyClassifiers slot;
    return slot;
}

// The reader is copied under the mutex and called outside it, so a slow reader does not hold up
// set_route_policy_classifiers. Without a reader the policy yields no names.
std::vector<std::string> classifiers_of(const CompiledRoutePolicy& policy) {
    RoutePolicyClassifiers reader;
    {
        std::lock_guard lock(classifiers_mutex());
        reader = classifiers_slot();
    }
    return reader ? reader(policy) : std::vector<std::string>{};
}

// An entry with an empty value counts as missing.
template <typename Map>
std::string lookup_or(const Map& map, const std::string& key, const std::string& fallback) {
    const auto it = map.find(key);
    return it == map.end() || it->second.empty() ? fallback : it->second;
}

// lookup_or's answer for the name index, without a copy.
const std::string& key_in(const NameIndex& names, const std::string& name) {
    // The result refers into the index or to the caller's `name`, so both must outlive it.
    const auto it = names.scoped_by_name.find(name);
    return it == names.scoped_by_name.end() || it->second.empty() ? name : it->second;
}

// Whether find_match's trim would change the name (or it is empty).
bool trim_changes(const std::string& name) {
    constexpr std::string_view kBlanks = " \t\r\n";
    return name.empty() || kBlanks.find(name.front()) != std::string_view::npos ||
           kBlanks.find(name.back()) != std::string_view::npos;
}

}  // namespace

void set_route_policy_classifiers(RoutePolicyClassifiers classifiers) {
    std::lock_guard lock(classifiers_mutex());
    classifiers_slot() = std::move(classifiers);
}

// The lock is taken before the copy, so no publication can slip in between and be overwritten by
// this edit. It is held until the Write is destroyed, even after commit(). The mutex is not
// recursive: within a Write the same thread must not call the store's own invalidate() or
// is_current(), nor a read that may find the set stale.
ModelStore::Write::Write(ModelStore& store)
    : store_(store), lock_(store.write_mutex_), uncaught_at_start_(std::uncaught_exceptions()) {
    store_.working_models_ = store_.current_.load()->models;
}

ModelStore::Write::~Write() {
    if (done_) return;
    // Comparing counts, not just testing for an exception, lets a Write opened during an unwinding
    // still publish when it ends normally. Clearing the working copy restores its rule of being
    // empty outside a Write.
    if (std::uncaught_exceptions() > uncaught_at_start_) {
        store_.working_models_.clear();
        return;
    }
    // An exception leaving a destructor would end the process, so a failed publication is logged
    // here; callers that must know of it call commit() themselves.
    try {
        commit();
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Could not publish model store: " << e.what();
    }
}

// Takes effect at once, not at commit: the set stays stale even if this transaction is then
// abandoned. The counter voids a composition already running.
void ModelStore::Write::invalidate() {
    store_.is_current_ = false;
    store_.current_seen_.store(false, std::memory_order_release);
    ++store_.change_counter_;
}

void ModelStore::Write::commit() {
    if (done_) return;
    // Set before publishing, so that after a throw the destructor does not publish again, this
    // time from the emptied working copy.
    done_ = true;
    std::map<std::string, ModelInfo> models;
    models.swap(store_.working_models_);
    // Edits do not run the host filter, so the reasons of the current snapshot are carried over.
    store_.publish_locked(std::move(models), store_.current_.load()->filter_reasons);
}

// Starting from an empty snapshot means current_ can be dereferenced without a null check before
// the first composition.
ModelStore::ModelStore(Composer composer, const AliasManager* aliases)
    : composer_(std::move(composer)), aliases_(aliases), current_(std::make_shared<const StoreSnapshot>()) {}

void ModelStore::invalidate() {
    std::lock_guard lock(write_mutex_);
    ++change_counter_;
    is_current_ = false;
    current_seen_.store(false, std::memory_order_release);
}

bool ModelStore::is_current() const {
    std::lock_guard lock(write_mutex_);
    return is_current_;
}

// Needs write_mutex_ held, with catalog_set_ and is_current_ already at the values the snapshot
// should show. The models are moved in first, as the index and the sets are read from them there.
void ModelStore::publish_locked(std::map<std::string, ModelInfo> models, std::shared_ptr<const FilterReasons> reasons) {
    auto next = std::make_shared<StoreSnapshot>();
    next->models = std::move(models);
    next->names = build_name_index(next->models);
    next->filter_reasons = std::move(reasons);
    next->catalogs = catalog_set_.descriptors();
    for (const auto& [name, model] : next->models) {
        next->recipe_names.insert(model.recipe);
        if (!model.route_policy) continue;
        // The installed reader runs here under write_mutex_, so it must not call back into a store
        // method that takes that lock.
        for (std::string& helper : classifiers_of(*model.route_policy)) next->routing_helpers.insert(std::move(helper));
    }
    if (next->filter_reasons)
        for (const auto& [name, model] : next->filter_reasons->hidden_models) next->recipe_names.insert(model.recipe);
    next->complete = is_current_;
    // The counter itself moves only after the swap, so a failed publication uses up no number:
    // from 4, the snapshot carries 5 and the counter then becomes 5.
    next->generation = generation_counter_ + 1;
    current_.store(std::move(next));
    ++generation_counter_;
}

void ModelStore::ensure_current() {
    if (!composer_) return;
    // When all attempts are voided this returns normally, and the caller reads the last published
    // snapshot.
    for (int attempt = 0; attempt < kMaxRebuildAttempts; ++attempt)
        if (rebuild_once()) return;
    LOG_WARNING(kTag) << "Model set kept changing mid-compose; the store stays invalid for the next read";
}

bool ModelStore::rebuild_once() {
    // The acquire pairs with the release store in commit: a thread that sees true also sees the
    // snapshot published before it.
    if (current_seen_.load(std::memory_order_acquire)) return true;
    {
        std::lock_guard lock(write_mutex_);
        if (is_current_) return true;
    }
    std::unique_lock rebuild(rebuild_mutex_);
    Counters noted;
    {
        // Checked again because another thread may have finished a rebuild while this one waited
        // for rebuild_mutex_. The counters are noted under the same lock, before composing, so
        // that any later change shows as a difference.
        std::lock_guard lock(write_mutex_);
        if (is_current_) return true;
        noted = {generation_counter_, change_counter_};
    }
    LOG_INFO(kTag) << "Building models cache...";
    // Runs with rebuild_mutex_ held and write_mutex_ free, so writers go on meanwhile. The
    // composer must not make a rebuilding read of this store, which would wait for its own lock;
    // find() and current_snapshot() do not rebuild.
    CompositionResult result = composer_();
    const bool committed = commit(noted, result);
    rebuild.unlock();
    if (!committed) {
        LOG_INFO(kTag) << "Model set changed while composing a new one; the next read will rebuild";
        return false;
    }
    LOG_INFO(kTag) << "Cache built: " << current_.load()->models.size() << " total, " << result.downloaded_count
                   << " downloaded";
    return true;
}

bool ModelStore::commit(const Counters& noted, CompositionResult& result) {
    std::lock_guard lock(write_mutex_);
    // If {5, 2} was noted and a patch published meanwhile, the generation is 6 and the result is
    // dropped; publishing it would undo the patch.
    if (generation_counter_ != noted.generation || change_counter_ != noted.changes) return false;
    auto previous_catalogs = catalog_set_.catalogs();
    catalog_set_.replace_all(std::move(result.catalogs));
    // Set before publishing because publish_locked copies it into the snapshot's `complete`. A
    // throw puts back both this and the catalogs, leaving the store stale for the next read.
    is_current_ = true;
    try {
        publish_locked(std::move(result.models), result.filter_reasons);
    } catch (...) {
        catalog_set_.replace_all(std::move(previous_catalogs));
        is_current_ = false;
        throw;
    }
    // Last, so the lock-free check in rebuild_once cannot succeed before the new set is in place.
    current_seen_.store(true, std::memory_order_release);
    return true;
}

std::shared_ptr<const StoreSnapshot> ModelStore::read() {
    ensure_current();
    return current_.load();
}

std::shared_ptr<const StoreSnapshot> ModelStore::snapshot() { return read(); }

std::string ModelStore::resolve_name(const std::string& name) {
    return lookup_or(read()->names.scoped_by_name, name, name);
}

std::string ModelStore::display_name(const std::string& key) {
    return lookup_or(read()->names.display_by_scoped, key, key);
}

bool ModelStore::contains(const std::string& name) {
    const auto snap = read();
    return snap->models.count(lookup_or(snap->names.scoped_by_name, name, name)) > 0;
}

std::shared_ptr<const ModelInfo> ModelStore::find(const std::string& key) const {
    auto snap = current_.load();
    const auto it = snap->models.find(key);
    if (it == snap->models.end()) return nullptr;
    // Points at the model but shares ownership of the whole snapshot, so the record stays valid
    // after a newer set is published.
    return std::shared_ptr<const ModelInfo>(snap, &it->second);
}

std::shared_ptr<const ModelInfo> ModelStore::get(const std::string& name) {
    auto snap = read();
    const auto it = snap->models.find(lookup_or(snap->names.scoped_by_name, name, name));
    if (it == snap->models.end()) throw std::runtime_error("Model not found: " + log::excerpt(name));
    return std::shared_ptr<const ModelInfo>(snap, &it->second);
}

std::string ModelStore::filter_reason(const std::string& name) {
    const auto snap = read();
    if (!snap->filter_reasons) return {};
    // The index covers kept models only, so a removed model is normally found by its full map
    // name: "user.big", not "big".
    const std::string resolved = lookup_or(snap->names.scoped_by_name, name, name);
    for (const FilterEntry& entry : snap->filter_reasons->entries) {
        if (entry.name != resolved) continue;
        // The checkpoint path rule holds whatever the setting says; the host's rules do not.
        const auto hidden = snap->filter_reasons->hidden_models.find(resolved);
        // An entry without a hidden copy gets the plain reason, as its rule cannot be checked.
        if (hidden == snap->filter_reasons->hidden_models.end() || !checkpoint_path_problem(hidden->second).empty())
            return entry.reason;
        return entry.reason + " Setting `disable_model_filtering` to true lists it anyway.";
    }
    return {};
}

std::map<std::string, ModelInfo> ModelStore::list_models() {
    const auto snap = read();
    std::map<std::string, ModelInfo> out;
    for (const auto& [key, model] : snap->models) {
        const std::string shown = lookup_or(snap->names.display_by_scoped, key, key);
        ModelInfo copy = model;
        copy.name = shown;
        // Should two models share a display name, the one with the later key stays.
        out.insert_or_assign(shown, std::move(copy));
    }
    return out;
}

std::map<std::string, ModelInfo> ModelStore::list_downloaded_models() {
    std::map<std::string, ModelInfo> out = list_models();
    std::erase_if(out, [](const auto& entry) { return !entry.second.downloaded; });
    return out;
}

std::map<std::string, std::filesystem::path> ModelStore::resolved_paths_of(const ModelInfo& info) const {
    std::map<std::string, std::filesystem::path> out;
    // info.name must be the map key. A copy from list_models carries the display name instead,
    // which can differ, as "phi" does for "user.phi".
    const auto model = find(info.name);
    if (!model) return out;
    for (const auto& [role, path] : model->resolved_paths) out[role] = utils::utf8_to_path(path).lexically_normal();
    return out;
}

std::optional<ModelMatch> ModelStore::match_name(const std::shared_ptr<const StoreSnapshot>& snap,
                                                 const std::string& name) {
    // A model's name takes precedence over an alias of the same text.
    const std::string resolved = lookup_or(snap->names.scoped_by_name, name, name);
    if (const auto it = snap->models.find(resolved); it != snap->models.end())
        return ModelMatch{resolved, lookup_or(snap->names.display_by_scoped, resolved, resolved),
                          std::shared_ptr<const ModelInfo>(snap, &it->second), false};
    if (!aliases_) return std::nullopt;
    const auto target = aliases_->resolve_alias(name);
    if (!target || target->empty()) return std::nullopt;
    // The target goes through the name index but not through the aliases again. The match shows
    // the alias as its display name.
    const std::string aliased = lookup_or(snap->names.scoped_by_name, *target, *target);
    const auto it = snap->models.find(aliased);
    if (it == snap->models.end()) return std::nullopt;
    return ModelMatch{aliased, name, std::shared_ptr<const ModelInfo>(snap, &it->second), true};
}

// Does not check that the target names a model in the set.
std::optional<std::string> ModelStore::alias_target(const std::string& name) const {
    return aliases_ ? aliases_->resolve_alias(name) : std::nullopt;
}

std::optional<ModelMatch> ModelStore::find_match(const std::string& requested) {
    return find_match_in(read(), requested);
}

ModelLookup ModelStore::look_up_requested(const std::string& requested, bool allow_latest_tag) {
    const auto snap = read();
    // Most requests name a model as it is: no tag to drop, nothing to trim, no alias to follow.
    const std::string& direct = key_in(snap->names, requested);
    if (const auto it = snap->models.find(direct); it != snap->models.end() && !trim_changes(requested))
        return {.name = requested, .key = direct, .info = std::shared_ptr<const ModelInfo>(snap, &it->second)};
    std::string name = requested;
    // Tested with the tag still on, so a model or alias that really ends in ":latest" keeps it.
    // Otherwise "phi:latest" becomes "phi", while ":latest" alone is left as it is.
    const bool named = snap->models.contains(lookup_or(snap->names.scoped_by_name, name, name)) ||
                       (aliases_ && aliases_->resolve_alias(name));
    if (allow_latest_tag && !named && name.size() > kLatest.size() && name.ends_with(kLatest))
        name.resize(name.size() - kLatest.size());
    // Only a match through an alias changes the name; any other match leaves it as sent.
    if (auto match = find_match_in(snap, name); match && match->via_alias) name = std::move(match->resolved_name);
    ModelLookup lookup{.key = lookup_or(snap->names.scoped_by_name, name, name)};
    if (const auto it = snap->models.find(lookup.key); it != snap->models.end())
        lookup.info = std::shared_ptr<const ModelInfo>(snap, &it->second);
    lookup.name = std::move(name);
    return lookup;
}

std::optional<ModelMatch> ModelStore::find_match_in(const std::shared_ptr<const StoreSnapshot>& snap,
                                                    const std::string& requested) {
    const std::string name = utils::trim(requested);
    // The full name is tried before the tag is cut, so a model listed as "phi:latest" is preferred
    // to "phi".
    if (auto match = match_name(snap, name)) return match;
    if (name.size() > kLatest.size() && name.compare(name.size() - kLatest.size(), kLatest.size(), kLatest) == 0)
        if (auto match = match_name(snap, name.substr(0, name.size() - kLatest.size()))) return match;
    // A model whose own name ends in a blank (a file " x.gguf", a registered "user.x ") is found as it is listed.
    if (name != requested) return match_name(snap, requested);
    return std::nullopt;
}

}  // namespace nimbo::models
