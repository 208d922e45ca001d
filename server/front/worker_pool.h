#pragma once
// The front's worker threads. Jobs run in the order given; each goes to the
// worker that went idle last, so under a light load the same few threads
// answer, their stacks and caches warm, instead of each request waking the
// next of hundreds of cold threads in turn.
//
// Threads: enqueue and shutdown may be called from any thread; every job
// given before shutdown runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbo {

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    // Shuts down.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> job);
    // Runs the jobs still queued, then ends the threads. Idempotent.
    void shutdown();
    // Workers waiting for a job.
    size_t idle() const;

private:
    // Released once for each time its worker goes idle, on a futex of its
    // own: a woken worker neither takes a lock the waker holds (as from a
    // condition variable) nor spins and yields first (as in a semaphore).
    struct Waiter {
        std::atomic<uint32_t> released{0};

        void wait();
        void release();
    };

    void run(Waiter& self);

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    std::vector<Waiter*> idle_;               // guarded by mutex_; the last to go idle on top
    bool stopping_ = false;                   // guarded by mutex_
    // One per thread, living as long as the pool, so a waiter can be
    // released after the lock is let go.
    std::deque<Waiter> waiters_;
    std::vector<std::thread> threads_;
};

}  // namespace nimbo
