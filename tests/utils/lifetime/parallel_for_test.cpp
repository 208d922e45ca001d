/*
 * Checks that a parallel loop calls its body once for each index on at most four threads, and that
 * an exception from the body reaches the caller only after the other indexes have run.
 */
#include "server/utils/lifetime/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ParallelFor, CallsEveryIndexOnceOnAFewThreads) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{4000}}) {
        std::vector<std::atomic<int>> calls(count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        nimbo::utils::parallel_for(count, 100, [&](size_t i) {
            calls[i].fetch_add(1);
            // The counters are atomic, but the set is shared by the threads and needs the lock.
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << i;
        EXPECT_LE(threads.size(), 4u) << count;
        // Below one thread's share, only the caller works.
        if (count < 100) {
            EXPECT_LE(threads.size(), 1u) << count;
        }
    }
}

TEST(ParallelFor, AThrowingCallEndsNothingElseAndIsRethrownAtTheEnd) {
    std::atomic<size_t> done{0};
    const auto run = [&] {
        nimbo::utils::parallel_for(2000, 100, [&](size_t i) {
            if (i % 500 == 7) throw std::runtime_error("item " + std::to_string(i));
            done.fetch_add(1);
        });
    };
    EXPECT_THROW(run(), std::runtime_error);
    // Indexes 7, 507, 1007 and 1507 throw, which leaves 2000 - 4 = 1996 finished calls.
    EXPECT_EQ(done.load(), 1996u);
}

}  // namespace
