#pragma once
// The router's record of one loaded server: the backend server itself, the
// slot pool it fills, its last use, its pin, and the state of its in-flight
// slots. The router makes one for each server it starts and alone writes it.
//
// The pool members (residency, last use, load time) are guarded by the router
// mutex. The slot state and the members beside it are guarded by
// slots_mutex_, and slots_changed_ signals their changes. Lock order: the
// router mutex, then slots_mutex_, then the backend server's own mutexes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/backends/wrapped_server.h"

namespace nimbo {

// The state of a loaded server's slots, moved by the router.
enum class ServerState : int32_t {
    Loading = 0,
    Ready = 1,
    InUse = 2,
    Downsizing = 3,
    Downsized = 4,
    Evicting = 5,
    Unloaded = 6,
};

// The slot pool a loaded server fills.
enum class ResidencyClass : int32_t {
    Standard = 0,
    RoutingHelper = 1,
};

class LoadedServer {
public:
    using Clock = std::chrono::steady_clock;

    // Loading, no slot taken, of the given residency, used now.
    LoadedServer(std::shared_ptr<WrappedServer> server, ResidencyClass residency);
    LoadedServer(const LoadedServer&) = delete;
    LoadedServer& operator=(const LoadedServer&) = delete;

    WrappedServer& backend() const { return *server_; }
    const std::shared_ptr<WrappedServer>& shared_backend() const { return server_; }
    // The backend's loaded_model_name() when the record was made, after its
    // set_loaded_model: a listed server keeps the name it was loaded under.
    const std::string& model_name() const { return model_name_; }

    // --- Pool members (the router mutex) ---
    ResidencyClass residency() const { return residency_; }
    void set_residency(ResidencyClass residency) { residency_ = residency; }
    Clock::time_point last_use() const { return last_use_; }
    void touch(Clock::time_point when = Clock::now()) { last_use_ = when; }
    uint32_t load_duration_ms() const { return load_duration_ms_; }
    void set_load_duration_ms(uint32_t ms) { load_duration_ms_ = ms; }

    // --- Pin and automatic context (slots_mutex_) ---
    bool pinned() const;
    // Also writes "pinned" into the backend's loaded options (true) or takes it out.
    void set_pinned(bool pinned);
    bool auto_sized() const;
    void set_auto_sized(bool auto_sized);

    // --- Slots (slots_mutex_) ---
    ServerState state() const;
    // An in-flight slot is taken or a transition runs.
    bool is_busy() const;
    // Waits while the server loads or changes size, restores a downsized one
    // first, and takes a slot; false when it was unloaded meanwhile.
    bool acquire_slot();
    // Gives a slot back; the last one makes the server ready and runs the
    // release action when one is pending and no transition runs.
    void release_slot();
    // True once no slot is taken and no transition runs; false when
    // `wait_seconds` (negative: no limit) ran out first.
    bool wait_until_idle(double wait_seconds);
    // After a load: ready for requests.
    void mark_ready();
    // The eviction engine chose it; requests still take slots until it commits.
    void mark_evicting();
    // An eviction that does not go ahead: evicting becomes ready again.
    void cancel_eviction();
    // Evicting with no slot taken becomes unloaded; false otherwise.
    bool commit_eviction();
    // Ready with no slot taken: the downsize begins (downsizing, in transition).
    bool begin_downsize();
    void end_downsize(bool downsized);
    // Runs at the last release while pending; installed once after the load.
    void set_release_action(std::function<void()> action);
    // Busy: the release action becomes pending, and true. Idle: false.
    bool defer_release_action();
    void clear_release_action();
    // Idle and neither loading nor unloaded: unloaded now, and true. Busy:
    // the release action becomes pending. Otherwise nothing.
    bool unload_if_idle();

private:
    const std::shared_ptr<WrappedServer> server_;
    const std::string model_name_;

    // Guarded by the router mutex.
    ResidencyClass residency_;
    Clock::time_point last_use_ = Clock::now();
    uint32_t load_duration_ms_ = 0;

    mutable std::mutex slots_mutex_;
    std::condition_variable slots_changed_;  // changes of state_, inflight_ and in_transition_
    ServerState state_ = ServerState::Loading;
    int32_t inflight_ = 0;
    bool in_transition_ = false;
    bool release_pending_ = false;
    std::function<void()> on_last_release_{};
    bool pinned_ = false;
    bool auto_sized_ = false;
};

// One in-flight slot taken on a server for a dispatch still to come
// (FoundServer::held): while it is held, an eviction of the server waits for
// it as for any request in flight.
class HeldSlot {
public:
    // `loaded` holds the slot already.
    explicit HeldSlot(std::shared_ptr<LoadedServer> loaded) : loaded_(std::move(loaded)) {}
    ~HeldSlot() {
        if (take()) loaded_->release_slot();
    }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

    const std::shared_ptr<LoadedServer>& loaded() const { return loaded_; }
    // True for the one caller that takes the slot over and gives it back itself.
    bool take() { return !taken_.exchange(true); }
    bool taken() const { return taken_.load(); }

private:
    const std::shared_ptr<LoadedServer> loaded_;
    std::atomic<bool> taken_{false};
};

}  // namespace nimbo
