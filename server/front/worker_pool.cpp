/*
 * Runs queued jobs on threads that each sleep on a futex of their own. A worker that finds no job
 * lists its Waiter as idle; enqueue pops the newest one and wakes it. The woken worker is handed
 * no job: it looks at the queue again.
 */
#include "server/front/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace nimbo {

void WorkerPool::Waiter::wait() {
    // The exchange uses up the release, so one that came before the wait is seen; a spurious wake
    // just loops.
    while (released.exchange(0, std::memory_order_acquire) == 0)
        ::syscall(SYS_futex, &released, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void WorkerPool::Waiter::release() {
    released.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &released, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    // A deque's elements stay in place as it grows, so each worker's reference holds.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, &self = waiters_.emplace_back()] { run(self); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
    Waiter* waiter = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_.empty()) return;  // a busy worker takes it next
        waiter = idle_.back();
        idle_.pop_back();
    }
    waiter->release();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (Waiter* waiter : idle_) waiter->release();
        idle_.clear();
    }
    // Joined without the lock, which the workers need to finish.
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

size_t WorkerPool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

void WorkerPool::run(Waiter& self) {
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
        // Listed before unlocking: an enqueue in between sets released, and wait returns at once.
        idle_.push_back(&self);
        lock.unlock();
        self.wait();  // until taken off the idle list
        lock.lock();
    }
}

}  // namespace nimbo
