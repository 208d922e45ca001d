#include "server/front/run_gate.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include "server/utils/lifetime/blocking_region.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Per-thread guards, no request's state: a turn belongs to the thread that
// runs, whatever request it serves, and the waits that give it away are marked in the
// floors below, inside cpp-httplib's response writer (which reaches the
// connection's stream with no argument of ours) and around libcurl's
// transfers: no handle can be passed to them.
thread_local RunGate* t_turn = nullptr;               // the gate whose turn this thread holds
thread_local RunGate* t_left = nullptr;               // the gate whose turn it gave away for a wait
thread_local int t_depth = 0;                         // regions entered and not left
thread_local std::atomic<size_t>* t_waits = nullptr;  // see count_waits_in

pid_t own_tid() {
    // Per-thread cache, no request's state: the thread's own identity, asked of the kernel once.
    static thread_local const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

// Whether the thread runs or waits to run (not asleep in a wait of its own).
bool runnable(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    // "tid (name) S ...": the name may hold anything but ends at the last parenthesis.
    const std::string_view stat(text, static_cast<size_t>(n));
    const size_t end = stat.rfind(')');
    return end != std::string_view::npos && end + 2 < stat.size() && stat[end + 2] == 'R';
}

size_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

RunGate::Owner::Owner(RunGate& gate, std::function<void()> wake) : gate_(gate), wake_(std::move(wake)) {}

RunGate::Owner::~Owner() {
    close();
    // A thread that chose this owner to wake makes the wake after the gate's lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gate_.mutex_);
            if (waking_ == 0) return;
        }
        std::this_thread::yield();
    }
}

void RunGate::Owner::submit_task(Task task) {
    Owner* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(gate_.mutex_);
        if (closed_) return;
        if (gate_.take_free_locked()) {
            gate_.granted_.push_back({std::move(task), this});
            wake = this;
            ++waking_;
        } else {
            gate_.queue_.push_back({std::move(task), this, nullptr});
            if (gate_.queue_.size() == 1) gate_.queued_.notify_one();
        }
    }
    gate_.wake_outside(wake);
}

void RunGate::Owner::run_granted() {
    Task task;
    Owner* again = nullptr;
    {
        std::lock_guard<std::mutex> lock(gate_.mutex_);
        const auto mine = std::find_if(gate_.granted_.begin(), gate_.granted_.end(),
                                       [this](const Granted& granted) { return granted.owner == this; });
        if (mine == gate_.granted_.end()) return;
        task = std::move(mine->task);
        gate_.granted_.erase(mine);
        gate_.holders_.push_back(own_tid());
        // One wake may stand for several grants: the next one wakes another thread.
        if (std::any_of(gate_.granted_.begin(), gate_.granted_.end(),
                        [this](const Granted& granted) { return granted.owner == this; })) {
            again = this;
            ++waking_;
        }
    }
    gate_.wake_outside(again);
    gate_.run_turns(*this, std::move(task), gate_.hold_turn());
}

void RunGate::Owner::close() {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(gate_.mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto it = gate_.queue_.begin(); it != gate_.queue_.end();) {
            if (it->owner != this) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->task));
            it = gate_.queue_.erase(it);
        }
        for (auto it = gate_.granted_.begin(); it != gate_.granted_.end();) {
            if (it->owner != this) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->task));
            it = gate_.granted_.erase(it);
            gate_.give_back_locked();
        }
    }
    // Outside the lock: a task's connection closes as it goes.
    dropped.clear();
}

RunGate::RunGate(size_t turns, std::chrono::milliseconds lend_after)
    : turns_(std::max<size_t>(1, turns)), lend_after_(lend_after), free_(turns_) {
    // The same calls for every gate: they find the thread's gate themselves.
    utils::BlockingRegion::install({.leave = &RunGate::leave_turn, .enter = &RunGate::enter_turn});
    lender_ = utils::WorkerThread([this] { lend(); });
}

RunGate::~RunGate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    lender_.join();
}

RunGate& RunGate::process() {
    // Two at least: with one, a request that computes would hold every other back for kLendAfter.
    static RunGate* const gate = new RunGate(std::max<size_t>(2, affinity_cpus()));
    return *gate;
}

bool RunGate::others_waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
}

bool RunGate::held_here() const { return t_turn == this; }

size_t RunGate::lent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_;
}

bool RunGate::take_free_locked() {
    if (free_ == 0 || !queue_.empty()) return false;
    --free_;
    ++handoffs_;
    return true;
}

void RunGate::give_back_locked() {
    if (lent_ > 0) {
        --lent_;
    } else {
        ++free_;
    }
}

void RunGate::hand_front_locked(Owner* mine, Task* follow, Owner*& wake) {
    Entry next = std::move(queue_.front());
    queue_.pop_front();
    ++handoffs_;
    if (next.waiter) {
        next.waiter->granted = true;
        next.waiter->woken.notify_one();
        return;
    }
    if (follow && next.owner == mine) {
        *follow = std::move(next.task);
        return;
    }
    granted_.push_back({std::move(next.task), next.owner});
    wake = next.owner;
    ++wake->waking_;
}

void RunGate::pass_locked(Owner* mine, Task* follow, Owner*& wake) {
    if (queue_.empty()) {
        give_back_locked();
        return;
    }
    hand_front_locked(mine, follow, wake);
}

void RunGate::wake_outside(Owner* wake) {
    if (!wake) return;
    wake->wake_();
    std::lock_guard<std::mutex> lock(mutex_);
    --wake->waking_;
}

RunGate::Taken RunGate::take_turn(Owner& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner.closed_) return Taken::Closed;
    if (!take_free_locked()) return Taken::No;
    holders_.push_back(own_tid());
    return Taken::Yes;
}

bool RunGate::queue_or_take(Owner& owner, Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner.closed_) return false;
    if (take_free_locked()) {
        holders_.push_back(own_tid());
        return true;
    }
    queue_.push_back({std::move(task), &owner, nullptr});
    if (queue_.size() == 1) queued_.notify_one();
    return false;
}

RunGate* RunGate::hold_turn() {
    RunGate* const outer = t_turn;
    t_turn = this;
    return outer;
}

void RunGate::report_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "A request ended with an exception: " << e.what();
    } catch (...) {
        LOG_ERROR("Server") << "A request ended with an exception";
    }
}

void RunGate::run_turns(Owner& owner, Task task, RunGate* outer) {
    t_turn = this;
    for (;;) {
        if (task) Owner::run_guarded(task);
        task = nullptr;
        Owner* wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pass_locked(&owner, &task, wake);
            if (!task) drop_holder_locked();
        }
        wake_outside(wake);
        if (!task) break;
    }
    t_turn = outer;
}

void RunGate::leave_turn() {
    if (t_depth++ > 0 || !t_turn) return;
    RunGate* const gate = t_turn;
    t_turn = nullptr;
    t_left = gate;
    if (t_waits) t_waits->fetch_add(1, std::memory_order_relaxed);
    Owner* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(gate->mutex_);
        gate->drop_holder_locked();
        gate->pass_locked(nullptr, nullptr, wake);
    }
    gate->wake_outside(wake);
}

void RunGate::enter_turn() {
    if (--t_depth > 0 || !t_left) return;
    RunGate* const gate = t_left;
    t_left = nullptr;
    // Counted until it has its turn: a thread in the queue takes no event either.
    gate->wait_for_turn();
    if (t_waits) t_waits->fetch_sub(1, std::memory_order_relaxed);
    t_turn = gate;
}

void RunGate::count_waits_in(std::atomic<size_t>* counter) { t_waits = counter; }

void RunGate::wait_for_turn() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!take_free_locked()) {
        Waiter waiter;
        queue_.push_back({nullptr, nullptr, &waiter});
        if (queue_.size() == 1) queued_.notify_one();
        waiter.woken.wait(lock, [&] { return waiter.granted; });
    }
    holders_.push_back(own_tid());
}

void RunGate::drop_holder_locked() {
    const auto mine = std::find(holders_.begin(), holders_.end(), own_tid());
    if (mine != holders_.end()) holders_.erase(mine);
}

// While the queue is not empty, a turn lent whenever none changed hands for lend_after_.
void RunGate::lend() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const uint64_t seen = handoffs_;
        queued_.wait_for(lock, lend_after_, [this] { return stopping_; });
        if (stopping_) return;
        if (queue_.empty() || handoffs_ != seen) continue;
        // Lent only while fewer threads than the turns run or are ready to:
        // a turn held by a computation keeps its CPU busy, one held by a
        // wait nobody marked does not.
        const std::vector<pid_t> holders = holders_;
        size_t busy = granted_.size();
        lock.unlock();
        for (const pid_t tid : holders) busy += runnable(tid);
        lock.lock();
        if (stopping_) return;
        if (queue_.empty() || handoffs_ != seen || busy >= turns_) continue;
        ++lent_;
        Owner* wake = nullptr;
        hand_front_locked(nullptr, nullptr, wake);
        if (wake) {
            lock.unlock();
            wake_outside(wake);
            lock.lock();
        }
    }
}

}  // namespace nimbo
