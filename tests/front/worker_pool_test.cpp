#include "server/front/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

// Bounded: a pool whose workers never come back fails the test instead of hanging it.
bool wait_until_idle(const WorkerPool& pool, size_t workers) {
    for (int i = 0; i < 5000; ++i) {
        if (pool.idle() == workers) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(WorkerPool, EveryJobRunsThoseStillQueuedAtShutdownIncluded) {
    std::atomic<int> ran{0};
    WorkerPool pool(3);
    for (int i = 0; i < 500; ++i) pool.enqueue([&ran] { ++ran; });
    pool.shutdown();
    EXPECT_EQ(ran.load(), 500);
    pool.shutdown();
}

// One job after another goes to the worker that just went idle, not to the
// next of the others in turn.
TEST(WorkerPool, JobsOneAfterAnotherRunOnTheWorkerIdleLast) {
    constexpr size_t kWorkers = 8;
    WorkerPool pool(kWorkers);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(wait_until_idle(pool, kWorkers));
        std::promise<std::thread::id> ran;
        pool.enqueue([&ran] { ran.set_value(std::this_thread::get_id()); });
        auto done = ran.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        threads.insert(done.get());
    }
    EXPECT_EQ(threads.size(), 1u);
}

}  // namespace
}  // namespace nimbo
