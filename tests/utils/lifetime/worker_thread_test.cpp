#include "server/utils/lifetime/worker_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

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
        WorkerThread worker([&steps] {
            for (int i = 0; i < 1000; ++i) ++steps;
        });
    }
    EXPECT_EQ(steps.load(), 1000);
}

TEST(WorkerThread, JoinOnItsOwnThreadReturnsAndTheOwnerJoinsLater) {
    std::promise<WorkerThread*> self;
    std::atomic<bool> returned{false};
    WorkerThread worker([&returned, owner = self.get_future()]() mutable {
        WorkerThread* me = owner.get();
        EXPECT_TRUE(me->on_own_thread());
        me->join();
        returned = true;
    });
    EXPECT_FALSE(worker.on_own_thread());
    self.set_value(&worker);
    worker.join();
    EXPECT_TRUE(returned);
}

// Fills 64 KiB of the stack below the caller and tells where they lay and
// whether they held what was written.
[[gnu::noinline]] bool run_deep(uintptr_t& begin, uintptr_t& end) {
    volatile unsigned char deep[64 * 1024];
    for (size_t i = 0; i < sizeof deep; ++i) deep[i] = static_cast<unsigned char>(i * 7);
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof deep; ++i) sum += deep[i] == static_cast<unsigned char>(i * 7);
    begin = reinterpret_cast<uintptr_t>(&deep[0]);
    end = begin + sizeof deep;
    return sum == sizeof deep;
}

// The pages of [begin, end) that are resident.
size_t resident_pages(uintptr_t begin, uintptr_t end) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    std::vector<unsigned char> flags((end - begin) / page);
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (const unsigned char flag : flags) resident += flag & 1;
    return resident;
}

TEST(WorkerThread, AThreadGivesBackTheStackPagesBelowItsFrameAndRunsDeepAgain) {
    struct Seen {
        bool first = false, again = false;
        size_t before = 0, after = 0;
    } seen;
    WorkerThread thread([&seen] {
        uintptr_t begin = 0, end = 0;
        seen.first = run_deep(begin, end);
        // The top of the deep frame is where the give-back keeps a margin below its own frame and where the
        // measuring calls run: two pages, wherever the thread's stack puts them within a page, stay out.
        end -= 2 * static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        seen.before = resident_pages(begin, end);
        return_unused_stack();
        seen.after = resident_pages(begin, end);
        seen.again = run_deep(begin, end);
    });
    thread.join();
    EXPECT_TRUE(seen.first);
    EXPECT_GT(seen.before, 8u);
    EXPECT_EQ(seen.after, 0u);
    EXPECT_TRUE(seen.again);
}

}  // namespace
}  // namespace nimbo::utils
