/*
 * Keeps the slot state of one loaded server under slots_mutex_ and announces its changes on
 * slots_changed_, where requests wait for a slot and wait_until_idle waits for the last one to be
 * given back. A server goes from loading to ready, then between ready and in use as slots are
 * taken and released. A downsize begins, and an eviction commits, with no slot taken. An action
 * that has to wait for the last slot is remembered in release_pending_ and runs after the mutex is
 * let go.
 */
#include "server/router/loaded_server.h"

#include <utility>

#include "server/utils/log/log.h"

namespace nimbo {

LoadedServer::LoadedServer(std::shared_ptr<WrappedServer> server, ResidencyClass residency)
    : server_(std::move(server)), model_name_(server_->loaded_model_name()), residency_(residency) {}

bool LoadedServer::pinned() const {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    return pinned_;
}

void LoadedServer::set_pinned(bool pinned) {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    pinned_ = pinned;
    server_->set_pinned_option(pinned);
}

bool LoadedServer::auto_sized() const {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    return auto_sized_;
}

void LoadedServer::set_auto_sized(bool auto_sized) {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    auto_sized_ = auto_sized;
}

ServerState LoadedServer::state() const {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    return state_;
}

bool LoadedServer::is_busy() const {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    return inflight_ > 0 || in_transition_;
}

bool LoadedServer::acquire_slot() {
    std::unique_lock<std::mutex> lock(slots_mutex_);
    // Evicting is not waited out: a request that arrives before the commit takes its slot and
    // turns the state to InUse, so commit_eviction then returns false.
    slots_changed_.wait(lock, [&] { return state_ != ServerState::Loading && !in_transition_; });
    if (state_ == ServerState::Unloaded) return false;
    if (state_ == ServerState::Downsized) {
        // Loading, set before the mutex is let go, keeps other requests in the wait above, so one
        // thread restores the server while the rest wait for the state to move on.
        state_ = ServerState::Loading;
        lock.unlock();
        try {
            server_->restore_from_downsize();
        } catch (const std::exception& e) {
            // The server still runs its child; serving it beats leaving waiters stuck in loading.
            LOG_WARNING("Router") << "Restore of " << server_->loaded_model_name() << " failed: " << e.what();
        }
        lock.lock();
        state_ = ServerState::Ready;
        slots_changed_.notify_all();
    }
    ++inflight_;
    state_ = ServerState::InUse;
    slots_changed_.notify_all();
    return true;
}

void LoadedServer::release_slot() {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(slots_mutex_);
        // With three slots taken, the first two releases end here, at 2 and 1; the third brings
        // the count to 0 and goes on.
        if (--inflight_ > 0) return;
        inflight_ = 0;
        state_ = ServerState::Ready;
        slots_changed_.notify_all();
        if (release_pending_ && !in_transition_) {
            release_pending_ = false;
            action = on_last_release_;
        }
    }
    // Run without slots_mutex_, so an action that calls back into this record does not deadlock,
    // and one that takes the router mutex keeps the lock order.
    if (action) action();
}

bool LoadedServer::wait_until_idle(double wait_seconds) {
    std::unique_lock<std::mutex> lock(slots_mutex_);
    const auto idle = [&] { return inflight_ == 0 && !in_transition_; };
    if (wait_seconds < 0) {
        slots_changed_.wait(lock, idle);
        return true;
    }
    return slots_changed_.wait_for(lock, std::chrono::duration<double>(wait_seconds), idle);
}

void LoadedServer::mark_ready() {
    {
        std::lock_guard<std::mutex> lock(slots_mutex_);
        state_ = ServerState::Ready;
    }
    slots_changed_.notify_all();
}

void LoadedServer::mark_evicting() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    state_ = ServerState::Evicting;
    slots_changed_.notify_all();
}

void LoadedServer::cancel_eviction() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (state_ == ServerState::Evicting) state_ = ServerState::Ready;
    slots_changed_.notify_all();
}

bool LoadedServer::commit_eviction() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    // A request that took and gave back its slot since mark_evicting left the state Ready, so the
    // eviction is refused even though no slot is taken now.
    if (state_ != ServerState::Evicting || inflight_ != 0) return false;
    state_ = ServerState::Unloaded;
    slots_changed_.notify_all();
    return true;
}

bool LoadedServer::begin_downsize() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (state_ != ServerState::Ready || inflight_ != 0) return false;
    state_ = ServerState::Downsizing;
    in_transition_ = true;
    slots_changed_.notify_all();
    return true;
}

void LoadedServer::end_downsize(bool downsized) {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(slots_mutex_);
        in_transition_ = false;
        if (state_ == ServerState::Downsizing) state_ = downsized ? ServerState::Downsized : ServerState::Ready;
        slots_changed_.notify_all();
        // An action that became pending during the downsize has no release to run it, since no
        // slot was taken, so it runs here.
        if (release_pending_ && inflight_ == 0) {
            release_pending_ = false;
            action = on_last_release_;
        }
    }
    if (action) action();
}

void LoadedServer::set_release_action(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    on_last_release_ = std::move(action);
}

bool LoadedServer::defer_release_action() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    // Tested and marked under one lock: the last release either came before, and this returns
    // false, or comes after and finds the mark.
    if (inflight_ == 0 && !in_transition_) return false;
    release_pending_ = true;
    return true;
}

void LoadedServer::clear_release_action() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    release_pending_ = false;
}

bool LoadedServer::unload_if_idle() {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (inflight_ != 0 || in_transition_) {
        release_pending_ = true;
        return false;
    }
    // A listed server is never loading, and an unloaded one is already leaving.
    if (state_ == ServerState::Loading || state_ == ServerState::Unloaded) return false;
    state_ = ServerState::Unloaded;
    slots_changed_.notify_all();
    return true;
}

}  // namespace nimbo
