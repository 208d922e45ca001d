#pragma once
// The one way the server starts a thread: a WorkerThread owns it, asks it to
// stop and joins it when the owner ends, so no thread outlives what it uses.
// A body that takes a std::stop_token can wait on it (a
// std::condition_variable_any wakes on it); a body with its own stop flag is
// stopped by its owner before the owner's members go. Never destroyed, moved
// onto or joined on its own thread: join() there does nothing, and the owner
// joins it later.

#include <concepts>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace nimbo::utils {

class WorkerThread {
public:
    WorkerThread() noexcept = default;

    // Starts body() or body(stop_token) on a new thread; throws std::system_error
    // when the system has no thread to give.
    template <typename Body>
    requires(!std::same_as<std::remove_cvref_t<Body>, WorkerThread>) explicit WorkerThread(Body&& body)
        : thread_(start(std::forward<Body>(body))) {}

    ~WorkerThread() { stop_and_join(); }
    WorkerThread(WorkerThread&&) noexcept = default;
    // Stops and joins the thread held before.
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // The body's stop token reads stopped from now on; its stop callbacks run here.
    void request_stop() noexcept { thread_.request_stop(); }
    // Waits for the body to end; nothing without a thread or on the thread itself.
    void join() {
        if (thread_.joinable() && !on_own_thread()) thread_.join();
    }
    bool joinable() const noexcept { return thread_.joinable(); }
    bool on_own_thread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

private:
    template <typename Body>
    static std::jthread start(Body&& body) {
        if constexpr (std::invocable<std::decay_t<Body>&, std::stop_token>)
            return std::jthread(std::forward<Body>(body));
        else
            return std::jthread([body = std::forward<Body>(body)](std::stop_token) mutable { body(); });
    }

    void stop_and_join() noexcept {
        request_stop();
        if (thread_.joinable()) thread_.join();
    }

    std::jthread thread_;
};

// Gives the pages of the calling thread's stack that lie well below its
// current frame back to the system, for a thread about to wait long: a
// thread that once ran deep keeps those pages resident for good otherwise.
// Its next deep call finds them zeroed, at a page fault each.
void return_unused_stack();

}  // namespace nimbo::utils
