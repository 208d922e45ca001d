#include "server/services/realtime/turn_pool.h"

#include <exception>
#include <system_error>
#include <utility>

#include "server/utils/log/log.h"

namespace nimbo::realtime {

namespace {
constexpr const char* kTag = "RealtimeSession";
}  // namespace

TurnPool::TurnPool(size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

void TurnPool::post(const void* line, Job job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // the job, a parameter, goes after the lock
    Line& entry = lines_[line];
    entry.jobs.push_back(std::move(job));
    if (entry.running || entry.jobs.size() > 1) return;  // already in turn
    ready_.push_back(line);
    start_worker_locked();
}

void TurnPool::start_worker_locked() {
    if (live_workers_ >= max_workers_) return;
    // Those out of work are joined now: they have only their return left.
    std::erase_if(workers_, [](const Worker& worker) { return worker.ended->load(); });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        utils::WorkerThread thread([this, ended] {
            serve();
            *ended = true;
        });
        workers_.push_back({.thread = std::move(thread), .ended = std::move(ended)});
        ++live_workers_;
    } catch (const std::system_error& e) {
        // The job waits for a worker already running or the next one a post starts.
        LOG_WARNING(kTag) << "No thread for a realtime worker: " << e.what();
    }
}

void TurnPool::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !ready_.empty()) {
        const void* line = ready_.front();
        ready_.pop_front();
        Line& entry = lines_.at(line);
        Job job = std::move(entry.jobs.front());
        entry.jobs.pop_front();
        entry.running = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            LOG_WARNING(kTag) << "A realtime task failed: " << e.what();
        }
        job = nullptr;  // what it holds goes outside the lock
        lock.lock();
        const auto it = lines_.find(line);
        if (it == lines_.end()) break;  // stopped meanwhile
        it->second.running = false;
        if (it->second.jobs.empty())
            lines_.erase(it);
        else
            ready_.push_back(line);
    }
    --live_workers_;
}

size_t TurnPool::drop(const void* line) {
    std::deque<Job> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = lines_.find(line);
        if (it == lines_.end()) return 0;
        dropped.swap(it->second.jobs);
        if (!it->second.running) {
            lines_.erase(it);
            std::erase(ready_, line);
        }
    }
    return dropped.size();
}

void TurnPool::stop() {
    std::unordered_map<const void*, Line> dropped;
    std::vector<Worker> workers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        ready_.clear();
        dropped.swap(lines_);
        workers.swap(workers_);
    }
    workers.clear();  // joins each after its running job
}

}  // namespace nimbo::realtime
