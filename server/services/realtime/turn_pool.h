#pragma once
// A few workers serving many lines of jobs in turn: a line's jobs run one at
// a time in the order they came, and a line with more waiting goes to the
// back after each of them, so a busy line holds up no other. Workers start
// as lines get work, never more than the bound, and end once nothing waits:
// many sessions at once cost a fixed number of threads, not one each.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::realtime {

class TurnPool {
public:
    using Job = std::function<void()>;

    explicit TurnPool(size_t max_workers);
    ~TurnPool() { stop(); }
    TurnPool(const TurnPool&) = delete;
    TurnPool& operator=(const TurnPool&) = delete;

    // Queues the job behind the line's others. What it throws is logged and
    // ends only the job. After stop() the job is dropped.
    void post(const void* line, Job job);
    // Forgets the jobs the line has waiting (not one running); returns how many.
    size_t drop(const void* line);
    // Drops every waiting job and joins the workers, each after its running job.
    void stop();

private:
    struct Line {
        std::deque<Job> jobs;
        bool running = false;
    };
    struct Worker {
        utils::WorkerThread thread;
        std::shared_ptr<const std::atomic<bool>> ended;
    };

    // Under mutex_: a line became ready; starts a worker while under the bound.
    void start_worker_locked();
    void serve();

    const size_t max_workers_;
    std::mutex mutex_;
    std::unordered_map<const void*, Line> lines_;  // guarded by mutex_: those with a job waiting or running
    std::deque<const void*> ready_;                // guarded by mutex_: lines with a job waiting and none running
    size_t live_workers_ = 0;                      // guarded by mutex_: started and not yet out of work
    bool stopping_ = false;                        // guarded by mutex_
    std::vector<Worker> workers_;                  // guarded by mutex_
};

}  // namespace nimbo::realtime
