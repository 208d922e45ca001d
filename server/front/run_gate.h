#pragma once
// Turns on the CPUs for the front's requests. At most one thread per turn
// runs request work at once, one turn per CPU of the process's affinity:
// more runnable threads than CPUs only time-slice every answer, and the
// answers that lose the slices wait the longest. A request that finds no turn
// free waits in one queue, in arrival order, without holding a thread; a
// thread that comes back from a long wait (utils::BlockingRegion: a child's
// reply, a client's bytes) waits for its turn in the same queue. A thread
// whose work ends hands its turn to the first in the queue: a queued request
// it runs itself, with no wake-up; a waiting thread it wakes. While others
// wait, a turn that changes hands for none of them within kLendAfter while
// fewer of its holders than the turns run (one sleeps in a wait nobody
// marked) has the gate lend one more turn, which it takes back once a turn
// comes free: the queue never stalls behind a sleeper, and a computation
// keeps its CPU to itself.
//
// A request is queued by its owner (a connection loop), whose workers run
// the requests granted a turn while no thread was at hand: the owner's waker
// wakes one of them, which calls run_granted. An owner's requests never run
// on another owner's threads, so an owner that closes (dropping what it still
// has queued) and joins its threads leaves none of its work behind.
//
// Threads: every call may come from any thread; tasks run on the threads that
// call run, run_granted and, when it gives its turn away, a region's end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <sys/types.h>

#include "server/utils/lifetime/worker_thread.h"

namespace nimbo {

class RunGate {
public:
    using Task = std::function<void()>;
    static constexpr std::chrono::milliseconds kLendAfter{5};

    // One source of requests, and the threads that run them.
    class Owner {
    public:
        // `wake`: has one of the owner's threads call run_granted soon; called
        // with no lock of the gate held.
        Owner(RunGate& gate, std::function<void()> wake);
        // Closes.
        ~Owner();
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;

        // On a thread that holds no turn: runs `work` here, with a turn, when
        // one is free and nobody waits, and then whatever the queue hands this
        // thread; else queues it and returns at once. Nothing when closed.
        template <typename Work>
        void run(Work&& work) {
            switch (gate_.take_turn(*this)) {
            case Taken::Closed:
                return;
            case Taken::Yes: {
                RunGate* const outer = gate_.hold_turn();
                run_guarded(work);
                gate_.run_turns(*this, nullptr, outer);
                return;
            }
            case Taken::No:
                break;
            }
            Task task = task_of(std::forward<Work>(work));
            if (gate_.queue_or_take(*this, task)) gate_.run_turns(*this, std::move(task), gate_.hold_turn());
        }
        // On any thread: queues `work` for the next turn; a turn free now has
        // one of the owner's threads woken for it. Inside a task, a request
        // that should let those waiting go first: the task ends right after.
        template <typename Work>
        void submit(Work&& work) {
            submit_task(task_of(std::forward<Work>(work)));
        }
        // On a thread the waker woke: runs a task granted a turn, if any.
        void run_granted();
        // Drops every task still queued or granted (their connections close
        // with them) and every one given later. Idempotent.
        void close();

    private:
        friend class RunGate;
        void submit_task(Task task);
        // A task of a move-only work, through a copyable holder.
        template <typename Work>
        static Task task_of(Work&& work) {
            using Held = std::decay_t<Work>;
            if constexpr (std::is_copy_constructible_v<Held>) {
                return Task(std::forward<Work>(work));
            } else {
                return [held = std::make_shared<Held>(std::forward<Work>(work))] { (*held)(); };
            }
        }
        template <typename Work>
        static void run_guarded(Work& work) {
            try {
                work();
            } catch (...) {
                report_exception();
            }
        }

        RunGate& gate_;
        std::function<void()> wake_;
        bool closed_ = false;  // guarded by the gate's mutex
        int waking_ = 0;       // guarded by the gate's mutex: wakes chosen and not yet made
    };

    // `lend_after`: how long a turn may go to nobody while others wait before
    // one is lent. Installs the blocking regions' calls.
    explicit RunGate(size_t turns, std::chrono::milliseconds lend_after = kLendAfter);
    // Stops the lender; no owner may be left.
    ~RunGate();
    RunGate(const RunGate&) = delete;
    RunGate& operator=(const RunGate&) = delete;

    // The gate of the process: a turn per CPU of its affinity, at least two.
    static RunGate& process();

    // While a task runs: whether a request or a thread waits for a turn.
    bool others_waiting() const;
    // Whether the calling thread holds a turn of this gate.
    bool held_here() const;

    // What a blocking region does on this thread: gives its turn away, and takes one again.
    static void leave_turn();
    static void enter_turn();
    // The calling thread counts in `counter` while it waits in a region
    // without its turn, and then for its turn back; null: it counts nowhere.
    static void count_waits_in(std::atomic<size_t>* counter);

    size_t turns() const { return turns_; }
    // Turns lent beyond turns(), not yet taken back.
    size_t lent() const;

private:
    struct Waiter {
        std::condition_variable woken;
        bool granted = false;
    };
    // A queued request (task and owner) or a thread waiting for its turn (waiter).
    struct Entry {
        Task task;
        Owner* owner = nullptr;
        Waiter* waiter = nullptr;
    };
    struct Granted {
        Task task;
        Owner* owner;
    };

    enum class Taken { Yes, No, Closed };
    // A free turn for the calling thread, if nobody waits for one.
    Taken take_turn(Owner& owner);
    // Queues `task`, or takes a turn that came free meanwhile (true: the caller runs it).
    bool queue_or_take(Owner& owner, Task& task);
    // The calling thread holds a turn of this gate from now on; the gate it held before (none).
    RunGate* hold_turn();
    // Runs `task` (none: nothing) of `owner` and what the queue hands over
    // after it, the calling thread holding a turn, which it gives up at the
    // end; `outer` is what hold_turn returned.
    void run_turns(Owner& owner, Task task, RunGate* outer);
    static void report_exception();
    // Gives the turn of the calling thread to the first in the queue, or back.
    // A task of `mine` goes to `follow`, for the caller to run with the turn;
    // one of another owner is granted the turn, and that owner is to be woken
    // (`wake`, its waking_ counted: see wake_outside).
    void pass_locked(Owner* mine, Task* follow, Owner*& wake);
    // Hands a turn to the first in the queue, which is not empty.
    void hand_front_locked(Owner* mine, Task* follow, Owner*& wake);
    // Makes a wake chosen under the lock, after it.
    void wake_outside(Owner* wake);
    // Takes a turn for a thread that has none; false: none is free, or others wait first.
    bool take_free_locked();
    void give_back_locked();
    // The calling thread no longer holds a turn.
    void drop_holder_locked();
    void wait_for_turn();
    void lend();

    const size_t turns_;
    const std::chrono::milliseconds lend_after_;
    mutable std::mutex mutex_;
    size_t free_;                     // guarded by mutex_
    size_t lent_ = 0;                 // guarded by mutex_
    uint64_t handoffs_ = 0;           // guarded by mutex_: turns taken or passed on, the lender's sign of life
    std::deque<Entry> queue_;         // guarded by mutex_
    std::deque<Granted> granted_;     // guarded by mutex_: tasks holding a turn, for their owner's next thread
    std::vector<pid_t> holders_;      // guarded by mutex_: the threads that hold a turn
    bool stopping_ = false;           // guarded by mutex_
    std::condition_variable queued_;  // the lender's: the queue is no longer empty, or the gate stops
    utils::WorkerThread lender_;
};

}  // namespace nimbo
