#pragma once
// A gate a worker thread waits at until the test opens it; the test can also
// wait, for a bounded time, until a worker has arrived there.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbo::testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Marks the arrival and waits until the gate is open.
    void wait() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a worker waits at (or has passed) the gate; false after the bound.
    bool wait_arrival(std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return arrived_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

}  // namespace nimbo::testing
