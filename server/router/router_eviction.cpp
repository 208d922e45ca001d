// Taking servers out of service without cutting off their requests:
// eviction with a drain wait that releases the router mutex, unloading,
// pinning, exclusive sessions, the residency pools and the routing helpers.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBoundedWaitSeconds = 5.0;
constexpr auto kSessionPoll = std::chrono::milliseconds(25);

std::string bounded_wait_text() { return std::to_string(static_cast<int>(kBoundedWaitSeconds)) + " s"; }

bool unmetered(const LoadedServer& loaded) {
    const backends::RecipeDef* def = backends::find_recipe_def(loaded.backend().loaded_recipe_options().recipe);
    return def != nullptr && def->slot_policy == backends::SlotPolicy::Unmetered;
}

}  // namespace

// --- Eviction -------------------------------------------------------------------

bool Router::evict_server(Lock& lock, const LoadedPtr& loaded, double wait_seconds) {
    if (!loaded) return true;
    // Another thread is draining it already; for this caller it is gone.
    if (leaving_.contains(loaded.get())) return true;
    WrappedServer& server = loaded->backend();
    const std::string name = server.loaded_model_name();
    LOG_INFO("Router") << "Evicting model: " << name;
    const double wait = server.is_alive() ? wait_seconds : kBoundedWaitSeconds;
    const bool stopping = stopping_;
    // No new slot on it while it drains; the other servers keep serving meanwhile.
    leaving_.insert(loaded.get());
    note_list_change_locked();
    lock.unlock();
    bool drained = loaded->wait_until_idle(wait);
    // A stopping server does not leave requests running past its wait: it
    // ends them, and they answer and give their slots back.
    if (!drained && stopping) {
        LOG_WARNING("Router") << "Ending the requests still running on model " << name
                              << ": the server is shutting down";
        server.end_requests();
        drained = loaded->wait_until_idle(kBoundedWaitSeconds);
    }
    lock.lock();
    leaving_.erase(loaded.get());
    left_cv_.notify_all();
    note_list_change_locked();
    if (!drained) {
        LOG_WARNING("Router") << "Deferring eviction for model " << name
                              << " because requests are still unwinding after " << kBoundedWaitSeconds
                              << "s (state=" << server.backend_health() << ")";
        return false;
    }
    server.unload();
    servers_.erase(std::remove(servers_.begin(), servers_.end(), loaded), servers_.end());
    note_list_change_locked();
    LOG_INFO("Router") << "Evicted model: " << name;
    return true;
}

std::vector<std::string> Router::evict_all_servers(Lock& lock) {
    LOG_INFO("Router") << "Evicting all models (" << servers_.size() << " total)";
    const std::vector<LoadedPtr> servers = servers_;
    std::vector<std::string> deferred;
    for (const LoadedPtr& loaded : servers)
        if (!evict_server(lock, loaded, kBoundedWaitSeconds))
            deferred.push_back(model_manager_.display_name(loaded->backend().loaded_model_name()));
    LOG_INFO("Router") << "Evict all completed. Remaining tombstoned models: " << servers_.size();
    return deferred;
}

void Router::evict_retry_victims(Lock& lock) {
    // Pinned models and routing helpers stay: a failed start does not earn the right to unload them.
    std::vector<LoadedPtr> victims;
    for (const LoadedPtr& loaded : servers_)
        if (!loaded->pinned() && loaded->residency() == ResidencyClass::Standard) victims.push_back(loaded);
    LOG_INFO("Router") << "Evicting unpinned models before the retry (" << victims.size() << " of " << servers_.size()
                       << " total)";
    for (const LoadedPtr& loaded : victims) evict_server(lock, loaded, kBoundedWaitSeconds);
}

void Router::evict_all_npu_servers(Lock& lock) {
    std::vector<LoadedPtr> victims;
    for (const LoadedPtr& loaded : servers_)
        if (loaded->backend().is_alive() && (loaded->backend().device_flags() & DEVICE_NPU)) victims.push_back(loaded);
    for (const LoadedPtr& loaded : victims) {
        LOG_INFO("Router") << "Evicting NPU server: " << loaded->backend().loaded_model_name();
        evict_server(lock, loaded, -1);
    }
}

void Router::prune_unavailable_servers_locked(Lock& lock) {
    std::vector<LoadedPtr> dead;
    for (const LoadedPtr& loaded : servers_)
        if (!leaving_.contains(loaded.get()) && !loaded->backend().is_alive()) dead.push_back(loaded);
    for (const LoadedPtr& loaded : dead) {
        LOG_WARNING("Router") << "Pruning unavailable backend for model: " << loaded->backend().loaded_model_name()
                              << " (state=" << loaded->backend().backend_health() << ")";
        evict_server(lock, loaded, -1);
    }
}

void Router::evict_if_committed(const std::string& name) {
    Lock lock(mutex_);
    const LoadedPtr loaded = find_server_locked(name);
    if (!loaded) return;
    const bool pinned = loaded->pinned();
    if (exclusive_ || pinned) {
        loaded->cancel_eviction();
        LOG_INFO("Router") << "Eviction of " << name << " cancelled ("
                           << (pinned ? "pinned" : "exclusive session active") << ")";
        return;
    }
    if (loaded->commit_eviction()) {
        evict_server(lock, loaded, -1);
        return;
    }
    loaded->cancel_eviction();
    LOG_INFO("Router") << "Eviction of " << name << " cancelled (rescued by in-flight request)";
}

// --- Unloading and pins -------------------------------------------------------------

void Router::unload_model(const std::string& name) {
    Lock lock(mutex_);
    wait_out_session(lock);
    if (name.empty()) {
        LOG_INFO("Router") << "Unload all models called";
        // A deferred eviction is not retried: what it spared stays loaded and serving.
        const std::vector<std::string> deferred = evict_all_servers(lock);
        if (deferred.empty()) return;
        std::string names;
        for (const std::string& model : deferred) names += (names.empty() ? "'" : ", '") + model + "'";
        const bool one = deferred.size() == 1;
        throw std::runtime_error((one ? "Model " : "Models ") + names + (one ? " was" : " were") +
                                 " left loaded: requests were still running on " + (one ? "it" : "them") + " after " +
                                 bounded_wait_text() +
                                 ". Every other model was unloaded; unloading by name waits for the requests to end.");
    }
    LOG_INFO("Router") << "Unload model called: " << log::excerpt(name);
    const std::string resolved = resolve_model_name_locked(name);
    // Another thread's eviction of it ends first: what its bounded wait left loaded is unloaded here.
    wait_out_leaving(lock, resolved);
    const LoadedPtr loaded = find_server_locked(resolved);
    if (!loaded) throw ModelNotLoadedException::of_model(log::excerpt(name));
    if (!evict_server(lock, loaded, -1))
        throw std::runtime_error("Model '" + model_manager_.display_name(loaded->backend().loaded_model_name()) +
                                 "' was left loaded: its backend is not running, and requests were still running "
                                 "on it after " +
                                 bounded_wait_text() + ".");
}

void Router::begin_shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // A routing-helper reclaim waiting for its turn gives up; a load refuses once its turn comes.
    load_cv_.notify_all();
}

void Router::set_pinned(const std::string& name, bool pinned) {
    Lock lock(mutex_);
    wait_out_session(lock);
    wait_out_leaving(lock, name);
    const LoadedPtr loaded = find_server_locked(name);
    if (!loaded) throw ModelNotLoadedException::of_model(log::excerpt(name));
    loaded->set_pinned(pinned);
}

std::map<std::string, bool> Router::loaded_model_pins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, bool> pins;
    for (const LoadedPtr& loaded : servers_)
        if (loaded->backend().is_alive()) pins[loaded->backend().loaded_model_name()] = loaded->pinned();
    return pins;
}

std::map<std::string, json> Router::unload_job_models(const std::map<std::string, int32_t>& job_models,
                                                      const std::map<std::string, bool>& prior_pins) {
    Lock lock(mutex_);
    wait_out_session(lock);
    std::map<std::string, int32_t> loaded_by_job;
    for (const auto& [name, pid] : job_models) loaded_by_job[resolve_model_name_locked(name)] = pid;
    std::map<std::string, json> result;
    std::vector<LoadedPtr> marked;
    for (const LoadedPtr& loaded : servers_) {
        const WrappedServer& server = loaded->backend();
        if (!server.is_alive()) continue;
        const std::string name = server.loaded_model_name();
        if (const auto prior = prior_pins.find(name); prior != prior_pins.end()) {
            if (loaded->pinned() != prior->second) loaded->set_pinned(prior->second);
            continue;
        }
        const auto job = loaded_by_job.find(name);
        if (job == loaded_by_job.end() || server.pid() != job->second) continue;
        result[name] = {{"options", server.loaded_recipe_options().values}, {"pinned", loaded->pinned()}};
        marked.push_back(loaded);
    }
    for (const LoadedPtr& loaded : marked) {
        if (loaded->pinned()) loaded->set_pinned(false);
        LOG_INFO("Router") << "Reconcile-unload of job-loaded model: " << loaded->backend().loaded_model_name();
        evict_server(lock, loaded, -1);
    }
    return result;
}

// --- Exclusive sessions ---------------------------------------------------------------

bool Router::acquire_exclusive_session(std::atomic<bool>* cancel) {
    Lock lock(mutex_);
    exclusive_ = true;
    session_owner_ = std::this_thread::get_id();
    while (true) {
        if (cancel && cancel->load()) {
            exclusive_ = false;
            session_owner_ = {};
            exclusive_cv_.notify_all();
            load_cv_.notify_all();
            return false;
        }
        if (load_in_progress_) {
            load_cv_.wait_for(lock, kSessionPoll);
            continue;
        }
        const bool busy =
            std::any_of(servers_.begin(), servers_.end(), [](const LoadedPtr& loaded) { return loaded->is_busy(); });
        if (!busy) break;
        lock.unlock();
        std::this_thread::sleep_for(kSessionPoll);
        lock.lock();
    }
    exclusive_cv_.notify_all();
    load_cv_.notify_all();
    return true;
}

void Router::release_exclusive_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    exclusive_ = false;
    session_owner_ = {};
    exclusive_cv_.notify_all();
    load_cv_.notify_all();
}

// --- Residency pools --------------------------------------------------------------------

bool Router::in_pool(const LoadedServer& loaded, ModelType type, ResidencyClass residency,
                     const std::string& name) const {
    const WrappedServer& server = loaded.backend();
    if (unmetered(loaded) || leaving_.contains(&loaded) || !server.is_alive()) return false;
    if (server.loaded_model_type() != type || loaded.residency() != residency) return false;
    return residency != ResidencyClass::RoutingHelper || server.loaded_model_name() == name;
}

int Router::count_pool_servers(ModelType type, ResidencyClass residency, const std::string& name) const {
    return static_cast<int>(std::count_if(servers_.begin(), servers_.end(),
                                          [&](const LoadedPtr& s) { return in_pool(*s, type, residency, name); }));
}

Router::LoadedPtr Router::find_lru_victim(ModelType type, ResidencyClass residency, const std::string& name) const {
    LoadedPtr victim;
    for (const LoadedPtr& loaded : servers_) {
        if (loaded->pinned() || !in_pool(*loaded, type, residency, name)) continue;
        if (!victim || loaded->last_use() < victim->last_use()) victim = loaded;
    }
    return victim;
}

Router::LoadedPtr Router::find_limit_victim(ModelType type) const {
    // A model serving a request is in use now, later than any idle one; and it could leave only once
    // its requests end, while an idle one leaves at once.
    LoadedPtr victim;
    bool victim_busy = false;
    for (const LoadedPtr& loaded : servers_) {
        if (loaded->pinned() || !in_pool(*loaded, type, ResidencyClass::Standard, "")) continue;
        const bool busy = loaded->is_busy();
        if (!victim || std::pair(busy, loaded->last_use()) < std::pair(victim_busy, victim->last_use())) {
            victim = loaded;
            victim_busy = busy;
        }
    }
    return victim;
}

void Router::ensure_residency_capacity(Lock& lock, ModelType type, ResidencyClass residency, const std::string& name) {
    const int max_loaded = config_.max_loaded_models();
    if (max_loaded == -1 && residency == ResidencyClass::Standard) return;
    const int limit = residency == ResidencyClass::RoutingHelper ? 1 : max_loaded;
    if (count_pool_servers(type, residency, name) < limit) return;
    const LoadedPtr victim = find_lru_victim(type, residency, name);
    if (!victim) throw SlotsPinnedException(slot_pool_name(type, residency));
    LOG_INFO("Router") << "Slot limit reached for pool " << slot_pool_name(type, residency)
                       << ", evicting LRU: " << victim->backend().loaded_model_name();
    evict_server(lock, victim, -1);
}

void Router::apply_loaded_model_limit() {
    Lock lock(mutex_);
    wait_out_session(lock);
    const int limit = config_.max_loaded_models();
    if (limit == -1) return;
    std::set<ModelType> types;
    for (const LoadedPtr& loaded : servers_) types.insert(loaded->backend().loaded_model_type());
    for (const ModelType type : types) {
        const std::string pool = slot_pool_name(type, ResidencyClass::Standard);
        while (count_pool_servers(type, ResidencyClass::Standard, "") > limit) {
            const LoadedPtr victim = find_limit_victim(type);
            if (!victim) {
                LOG_WARNING("Router") << "Pool " << pool << " holds more than " << limit
                                      << " loaded models, but only pinned ones are left to evict";
                break;
            }
            LOG_INFO("Router") << "Slot limit lowered to " << limit << " for pool " << pool
                               << ", evicting LRU: " << victim->backend().loaded_model_name();
            if (!evict_server(lock, victim, kBoundedWaitSeconds)) break;
        }
    }
}

int Router::count_pinned_servers(ModelType type, ResidencyClass residency) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_pinned_servers_locked(type, residency);
}

int Router::count_pinned_servers_locked(ModelType type, ResidencyClass residency) const {
    return static_cast<int>(std::count_if(servers_.begin(), servers_.end(), [&](const LoadedPtr& s) {
        return s->pinned() && !unmetered(*s) && s->backend().is_alive() && s->backend().loaded_model_type() == type &&
               s->residency() == residency;
    }));
}

void Router::transition_server_residency_locked(Lock& lock, const LoadedPtr& loaded, ResidencyClass residency) {
    if (!loaded || loaded->residency() == residency) return;
    const std::string name = loaded->backend().loaded_model_name();
    if (!unmetered(*loaded)) ensure_residency_capacity(lock, loaded->backend().loaded_model_type(), residency, name);
    const ResidencyClass old = loaded->residency();
    loaded->set_residency(residency);
    LOG_INFO("Router") << "Changed loaded model " << name << " residency from " << residency_class_name(old) << " to "
                       << residency_class_name(residency);
}

// --- Routing helpers ------------------------------------------------------------------------

bool Router::helper_reclaimable_locked(LoadedServer& loaded) {
    if (loaded.pinned() || is_referenced_routing_helper(loaded.backend().loaded_model_name())) {
        loaded.clear_release_action();
        return false;
    }
    // A busy helper is reclaimed once its last request ends.
    return !loaded.defer_release_action();
}

void Router::prune_stale_routing_helpers_locked(Lock& lock) {
    std::vector<LoadedPtr> stale;
    for (const LoadedPtr& loaded : servers_)
        if (!leaving_.contains(loaded.get()) && loaded->backend().is_alive() &&
            loaded->residency() == ResidencyClass::RoutingHelper && helper_reclaimable_locked(*loaded))
            stale.push_back(loaded);
    for (const LoadedPtr& loaded : stale) {
        LOG_INFO("Router") << "Routing helper " << loaded->backend().loaded_model_name()
                           << " referenced by no active policy, evicting";
        evict_server(lock, loaded, -1);
    }
}

void Router::set_referenced_routing_helpers(const std::set<std::string>& names, uint64_t generation) {
    std::set<std::string> resolved;
    for (const std::string& name : names) resolved.insert(resolve_model_name_locked(name));
    Lock lock(mutex_);
    if (generation <= helper_generation_) return;
    helper_generation_ = generation;
    referenced_helpers_ = std::move(resolved);
    load_cv_.wait(lock, [&] { return !load_in_progress_ && !session_blocks_caller(); });
    prune_stale_routing_helpers_locked(lock);
}

void Router::reclaim_stale_helper_if_idle(const std::string& name) {
    Lock lock(mutex_);
    load_cv_.wait(lock, [&] { return stopping_ || (!load_in_progress_ && !session_blocks_caller()); });
    if (stopping_) return;
    const LoadedPtr loaded = find_server_locked(name);
    if (!loaded || !loaded->backend().is_alive() || loaded->residency() != ResidencyClass::RoutingHelper ||
        !helper_reclaimable_locked(*loaded))
        return;
    if (!loaded->unload_if_idle()) return;
    loaded->clear_release_action();
    LOG_INFO("Router") << "Routing helper " << name << " released and referenced by no active policy, evicting";
    evict_server(lock, loaded, -1);
}

}  // namespace nimbo
