// Taking servers out of service without cutting off their requests:
// eviction with a drain wait that releases the router mutex, unloading,
// pinning, exclusive sessions, the residency pools and the routing helpers.

#include <algorithm>
#include <stdexcept>

#include "server/config/runtime_config.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/log.h"

using nlohmann::json;

namespace nimbo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBoundedWaitSeconds = 5.0;
constexpr auto kSessionPoll = std::chrono::milliseconds(25);

bool unmetered(const WrappedServer& server) {
    const backends::RecipeDef* def = backends::find_recipe_def(server.loaded_recipe_options().recipe);
    return def != nullptr && def->slot_policy == backends::SlotPolicy::Unmetered;
}

// True once the server has no request in flight and no downsize running;
// false when `wait_seconds` (negative: no limit) ran out first.
bool wait_for_inflight_drain(WrappedServer& server, double wait_seconds) {
    std::unique_lock<std::mutex> lock(server.state_mutex);
    const auto idle = [&] { return server.inflight_slots == 0 && !server.in_transition; };
    if (wait_seconds < 0) {
        server.state_cv.wait(lock, idle);
        return true;
    }
    return server.state_cv.wait_for(lock, std::chrono::duration<double>(wait_seconds), idle);
}

// Marks a stale busy helper for reclaim once its last request ends.
bool mark_reclaim_pending_if_busy(WrappedServer& server) {
    std::lock_guard<std::mutex> lock(server.state_mutex);
    if (server.inflight_slots == 0 && !server.in_transition) return false;
    server.release_action_pending = true;
    return true;
}

void clear_reclaim_pending(WrappedServer& server) {
    std::lock_guard<std::mutex> lock(server.state_mutex);
    server.release_action_pending = false;
}

}  // namespace

// --- Eviction -------------------------------------------------------------------

bool Router::evict_server(Lock& lock, const ServerPtr& server, double wait_seconds) {
    if (!server) return true;
    // Another thread is draining it already; for this caller it is gone.
    if (leaving_.contains(server.get())) return true;
    const std::string name = server->model_name;
    LOG_INFO("Router") << "Evicting model: " << name;
    const double wait = server->is_alive() ? wait_seconds : kBoundedWaitSeconds;
    // No new slot on it while it drains; the other servers keep serving meanwhile.
    leaving_.insert(server.get());
    lock.unlock();
    const bool drained = wait_for_inflight_drain(*server, wait);
    lock.lock();
    leaving_.erase(server.get());
    if (!drained) {
        LOG_WARNING("Router") << "Deferring eviction for model " << name
                              << " because requests are still unwinding after " << kBoundedWaitSeconds
                              << "s (state=" << server->backend_health() << ")";
        return false;
    }
    server->unload();
    servers_.erase(std::remove(servers_.begin(), servers_.end(), server), servers_.end());
    LOG_INFO("Router") << "Evicted model: " << name;
    return true;
}

size_t Router::evict_all_servers(Lock& lock) {
    LOG_INFO("Router") << "Evicting all models (" << servers_.size() << " total)";
    const std::vector<ServerPtr> servers = servers_;
    for (const ServerPtr& server : servers) evict_server(lock, server, kBoundedWaitSeconds);
    LOG_INFO("Router") << "Evict all completed. Remaining tombstoned models: " << servers_.size();
    return servers_.size();
}

void Router::evict_retry_victims(Lock& lock) {
    // Pinned models and routing helpers stay: a failed start does not earn the right to unload them.
    std::vector<ServerPtr> victims;
    for (const ServerPtr& server : servers_)
        if (!server->pinned && server->residency == ResidencyClass::Standard) victims.push_back(server);
    LOG_INFO("Router") << "Evicting unpinned models before the retry (" << victims.size() << " of " << servers_.size()
                       << " total)";
    for (const ServerPtr& server : victims) evict_server(lock, server, kBoundedWaitSeconds);
}

void Router::evict_all_npu_servers(Lock& lock) {
    std::vector<ServerPtr> victims;
    for (const ServerPtr& server : servers_)
        if (server->is_alive() && (server->device & DEVICE_NPU)) victims.push_back(server);
    for (const ServerPtr& server : victims) {
        LOG_INFO("Router") << "Evicting NPU server: " << server->model_name;
        evict_server(lock, server, -1);
    }
}

void Router::prune_unavailable_servers_locked(Lock& lock) {
    std::vector<ServerPtr> dead;
    for (const ServerPtr& server : servers_)
        if (!leaving_.contains(server.get()) && !server->is_alive()) dead.push_back(server);
    for (const ServerPtr& server : dead) {
        LOG_WARNING("Router") << "Pruning unavailable backend for model: " << server->model_name
                              << " (state=" << server->backend_health() << ")";
        evict_server(lock, server, -1);
    }
}

void Router::evict_if_committed(const std::string& name) {
    Lock lock(mutex_);
    const ServerPtr server = find_server_locked(name);
    if (!server) return;
    const auto back_to_ready = [&] {
        std::lock_guard<std::mutex> state(server->state_mutex);
        if (server->server_state == ServerState::Evicting) server->server_state = ServerState::Ready;
        server->state_cv.notify_all();
    };
    if (exclusive_ || server->pinned) {
        back_to_ready();
        LOG_INFO("Router") << "Eviction of " << name << " cancelled ("
                           << (server->pinned ? "pinned" : "exclusive session active") << ")";
        return;
    }
    bool commit = false;
    {
        std::lock_guard<std::mutex> state(server->state_mutex);
        if (server->server_state == ServerState::Evicting && server->inflight_slots == 0) {
            server->server_state = ServerState::Unloaded;
            server->state_cv.notify_all();
            commit = true;
        }
    }
    if (commit) {
        evict_server(lock, server, -1);
        return;
    }
    back_to_ready();
    LOG_INFO("Router") << "Eviction of " << name << " cancelled (rescued by in-flight request)";
}

// --- Unloading and pins -------------------------------------------------------------

void Router::unload_model(const std::string& name) {
    Lock lock(mutex_);
    wait_out_session(lock);
    if (name.empty()) {
        LOG_INFO("Router") << "Unload all models called";
        const size_t remaining = evict_all_servers(lock);
        if (remaining > 0)
            throw std::runtime_error("Unload deferred for " + std::to_string(remaining) +
                                     " model(s): requests are still running");
        return;
    }
    LOG_INFO("Router") << "Unload model called: " << name;
    const ServerPtr server = find_server_locked(resolve_model_name_locked(name));
    if (!server) throw ModelNotLoadedException::of_model(name);
    if (!evict_server(lock, server, -1))
        throw std::runtime_error("Unload of " + name + " deferred: requests are still running");
}

void Router::set_server_pinned(WrappedServer& server, bool pinned) {
    std::lock_guard<std::mutex> lock(server.state_mutex);
    server.pinned = pinned;
    if (pinned)
        server.options.set("pinned", true);
    else
        server.options.erase("pinned");
}

void Router::set_pinned(const std::string& name, bool pinned) {
    Lock lock(mutex_);
    wait_out_session(lock);
    const ServerPtr server = find_server_locked(name);
    if (!server) throw ModelNotLoadedException::of_model(name);
    set_server_pinned(*server, pinned);
}

std::map<std::string, bool> Router::loaded_model_pins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, bool> pins;
    for (const ServerPtr& server : servers_)
        if (server->is_alive()) pins[server->model_name] = server->pinned;
    return pins;
}

std::map<std::string, json> Router::unload_job_models(const std::map<std::string, int32_t>& job_models,
                                                      const std::map<std::string, bool>& prior_pins) {
    Lock lock(mutex_);
    wait_out_session(lock);
    std::map<std::string, int32_t> loaded_by_job;
    for (const auto& [name, pid] : job_models) loaded_by_job[resolve_model_name_locked(name)] = pid;
    std::map<std::string, json> result;
    std::vector<ServerPtr> marked;
    for (const ServerPtr& server : servers_) {
        if (!server->is_alive()) continue;
        if (const auto prior = prior_pins.find(server->model_name); prior != prior_pins.end()) {
            if (server->pinned != prior->second) set_server_pinned(*server, prior->second);
            continue;
        }
        const auto job = loaded_by_job.find(server->model_name);
        if (job == loaded_by_job.end() || server->pid() != job->second) continue;
        result[server->model_name] = {{"options", server->loaded_recipe_options().values}, {"pinned", server->pinned}};
        marked.push_back(server);
    }
    for (const ServerPtr& server : marked) {
        if (server->pinned) set_server_pinned(*server, false);
        LOG_INFO("Router") << "Reconcile-unload of job-loaded model: " << server->model_name;
        evict_server(lock, server, -1);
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
            std::any_of(servers_.begin(), servers_.end(), [](const ServerPtr& s) { return s->is_busy(); });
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

bool Router::in_pool(const WrappedServer& server, ModelType type, ResidencyClass residency,
                     const std::string& name) const {
    if (unmetered(server) || leaving_.contains(&server) || !server.is_alive()) return false;
    if (server.model_type != type || server.residency != residency) return false;
    return residency != ResidencyClass::RoutingHelper || server.model_name == name;
}

int Router::count_pool_servers(ModelType type, ResidencyClass residency, const std::string& name) const {
    return static_cast<int>(std::count_if(servers_.begin(), servers_.end(),
                                          [&](const ServerPtr& s) { return in_pool(*s, type, residency, name); }));
}

Router::ServerPtr Router::find_lru_victim(ModelType type, ResidencyClass residency, const std::string& name) const {
    ServerPtr victim;
    for (const ServerPtr& server : servers_) {
        if (server->pinned || !in_pool(*server, type, residency, name)) continue;
        if (!victim || server->last_use < victim->last_use) victim = server;
    }
    return victim;
}

void Router::ensure_residency_capacity(Lock& lock, ModelType type, ResidencyClass residency, const std::string& name) {
    const int max_loaded = config_.max_loaded_models();
    if (max_loaded == -1 && residency == ResidencyClass::Standard) return;
    const int limit = residency == ResidencyClass::RoutingHelper ? 1 : max_loaded;
    if (count_pool_servers(type, residency, name) < limit) return;
    const ServerPtr victim = find_lru_victim(type, residency, name);
    if (!victim) throw SlotsPinnedException(slot_pool_name(type, residency));
    LOG_INFO("Router") << "Slot limit reached for pool " << slot_pool_name(type, residency)
                       << ", evicting LRU: " << victim->model_name;
    evict_server(lock, victim, -1);
}

void Router::apply_loaded_model_limit() {
    Lock lock(mutex_);
    wait_out_session(lock);
    const int limit = config_.max_loaded_models();
    if (limit == -1) return;
    std::set<ModelType> types;
    for (const ServerPtr& server : servers_) types.insert(server->model_type);
    for (const ModelType type : types) {
        const std::string pool = slot_pool_name(type, ResidencyClass::Standard);
        while (count_pool_servers(type, ResidencyClass::Standard, "") > limit) {
            const ServerPtr victim = find_lru_victim(type, ResidencyClass::Standard, "");
            if (!victim) {
                LOG_WARNING("Router") << "Pool " << pool << " holds more than " << limit
                                      << " loaded models, but only pinned ones are left to evict";
                break;
            }
            LOG_INFO("Router") << "Slot limit lowered to " << limit << " for pool " << pool
                               << ", evicting LRU: " << victim->model_name;
            if (!evict_server(lock, victim, kBoundedWaitSeconds)) break;
        }
    }
}

int Router::count_pinned_servers(ModelType type, ResidencyClass residency) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_pinned_servers_locked(type, residency);
}

int Router::count_pinned_servers_locked(ModelType type, ResidencyClass residency) const {
    return static_cast<int>(std::count_if(servers_.begin(), servers_.end(), [&](const ServerPtr& s) {
        return s->pinned && !unmetered(*s) && s->is_alive() && s->model_type == type && s->residency == residency;
    }));
}

void Router::transition_server_residency_locked(Lock& lock, const ServerPtr& server, ResidencyClass residency) {
    if (!server || server->residency == residency) return;
    if (!unmetered(*server)) ensure_residency_capacity(lock, server->model_type, residency, server->model_name);
    const ResidencyClass old = server->residency;
    server->residency = residency;
    LOG_INFO("Router") << "Changed loaded model " << server->model_name << " residency from "
                       << residency_class_name(old) << " to " << residency_class_name(residency);
}

// --- Routing helpers ------------------------------------------------------------------------

bool Router::helper_reclaimable_locked(WrappedServer& server) {
    if (server.pinned || is_referenced_routing_helper(server.model_name)) {
        clear_reclaim_pending(server);
        return false;
    }
    return !mark_reclaim_pending_if_busy(server);
}

void Router::prune_stale_routing_helpers_locked(Lock& lock) {
    std::vector<ServerPtr> stale;
    for (const ServerPtr& server : servers_)
        if (!leaving_.contains(server.get()) && server->is_alive() &&
            server->residency == ResidencyClass::RoutingHelper && helper_reclaimable_locked(*server))
            stale.push_back(server);
    for (const ServerPtr& server : stale) {
        LOG_INFO("Router") << "Routing helper " << server->model_name << " referenced by no active policy, evicting";
        evict_server(lock, server, -1);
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
    const ServerPtr server = find_server_locked(name);
    if (!server || !server->is_alive() || server->residency != ResidencyClass::RoutingHelper ||
        !helper_reclaimable_locked(*server))
        return;
    {
        std::lock_guard<std::mutex> state(server->state_mutex);
        if (server->inflight_slots != 0 || server->in_transition) {
            server->release_action_pending = true;
            return;
        }
        // A listed server is never loading, and an unloaded one is already leaving.
        if (server->server_state == ServerState::Loading || server->server_state == ServerState::Unloaded) return;
        server->server_state = ServerState::Unloaded;
        server->state_cv.notify_all();
    }
    clear_reclaim_pending(*server);
    LOG_INFO("Router") << "Routing helper " << name << " released and referenced by no active policy, evicting";
    evict_server(lock, server, -1);
}

}  // namespace nimbo
