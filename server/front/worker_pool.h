#pragma once
// The front's worker threads. Jobs run in the order given; each goes to the
// worker that went idle last, so under a light load the same few threads
// answer, their stacks and caches warm, instead of each request waking the
// next of hundreds of cold threads in turn.
//
// Threads: enqueue and shutdown may be called from any thread; every job
// given before shutdown runs.

#include <condition_variable>
#include <cstddef>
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
    struct Waiter {
        std::condition_variable wake;
        bool woken = false;  // guarded by mutex_
    };

    void run();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    std::vector<Waiter*> idle_;               // guarded by mutex_; the last to go idle on top
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace nimbo
