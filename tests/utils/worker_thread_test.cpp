/*
 * Checks that a WorkerThread never outlives its owner: destroying it, assigning over it or calling
 * join waits for the body to end. The bodies write to atomics declared before their worker, so
 * these still exist while the thread runs.
 */
#include "server/utils/worker_thread.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

// A body that waits for its stop request and then says it ended; it holds
// heap memory, which the sanitizer reports if the thread never ends.
WorkerThread waiting_worker(std::atomic<bool>& ended) {
    return WorkerThread([&ended, held = std::make_unique<int>(1)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so wake-ups without cause change nothing and only a stop
        // request ends the wait.
        wake.wait(lock, stop, [] { return false; });
        ended = *held == 1;
    });
}

TEST(WorkerThread, EndingOrReplacingTheOwnerStopsAndJoinsTheBody) {
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    {
        WorkerThread worker = waiting_worker(first);
        EXPECT_TRUE(worker.joinable());
        // The assignment has to stop and join the old body before it returns, which is why first
        // can be read at once without waiting.
        worker = waiting_worker(second);
        EXPECT_TRUE(first) << "the thread moved over was stopped and joined";
        EXPECT_FALSE(second);
    }
    EXPECT_TRUE(second);

    std::atomic<bool> stopped{false};
    WorkerThread worker = waiting_worker(stopped);
    worker.request_stop();
    worker.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(worker.joinable());
    worker.join();  // twice, or with no thread, is nothing
    WorkerThread().join();
}

TEST(WorkerThread, ABodyWithoutAStopTokenRunsToItsEndBeforeTheOwnerGoes) {
    std::atomic<int> steps{0};
    {
        // This body cannot be told to stop, so the destructor must wait for all 1000 steps.
        WorkerThread worker([&steps] {
            for (int i = 0; i < 1000; ++i) ++steps;
        });
    }
    EXPECT_EQ(steps.load(), 1000);
}

TEST(WorkerThread, JoinOnItsOwnThreadReturnsAndTheOwnerJoinsLater) {
    std::promise<WorkerThread*> self;
    std::atomic<bool> returned{false};
    // The body blocks on the future until the owner is fully constructed and its address is handed
    // over.
    WorkerThread worker([&returned, owner = self.get_future()]() mutable {
        WorkerThread* me = owner.get();
        EXPECT_TRUE(me->on_own_thread());
        // A thread that waited for itself would never finish, so this call must return without
        // joining.
        me->join();
        returned = true;
    });
    EXPECT_FALSE(worker.on_own_thread());
    self.set_value(&worker);
    // The earlier call from inside must leave the thread joinable, or returned could still be
    // false here.
    worker.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace nimbo::utils
