#include "server/front/worker_pool.h"

#include <utility>

namespace nimbo {

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_.empty()) return;  // a busy worker takes it next
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    waiter->woken = true;
    // Under the lock: the waiter lives on its worker's stack.
    waiter->wake.notify_one();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (Waiter* waiter : idle_) {
            waiter->woken = true;
            waiter->wake.notify_one();
        }
        idle_.clear();
    }
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

size_t WorkerPool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

void WorkerPool::run() {
    Waiter self;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the next wait
            lock.lock();
            continue;
        }
        if (stopping_) return;
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&self] { return self.woken; });
    }
}

}  // namespace nimbo
