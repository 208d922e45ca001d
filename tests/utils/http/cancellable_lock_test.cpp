// The machine-wide lock file a transfer waits for: another holder keeps it
// waiting until the holder lets go or the waiter is cancelled.

#include "server/utils/http/cancellable_lock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/utils/paths/folder_lock.h"

namespace {

using namespace nimbo::utils;

// A name of this test run's own, so that runs side by side never meet.
std::string lock_name() {
    return "test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(LockFileUnlessCancelled, WaitsForTheHolderAndStopsWhenCancelled) {
    const std::string name = lock_name();
    const std::string path = "/tmp/nimbarid-" + name + ".lock";
    auto [state, holder] = try_lock_file(path);
    ASSERT_EQ(state, FileLock::Held);

    std::atomic<bool> cancelled{false};
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    const auto waited = lock_file_unless_cancelled(name, {.cancelled = &cancelled});
    cancel.join();
    EXPECT_FALSE(waited.has_value()) << "taken while another held it";

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.reset();
    });
    std::atomic<bool> never{false};
    const auto taken = lock_file_unless_cancelled(name, {.cancelled = &never});
    release.join();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->valid());
    EXPECT_EQ(try_lock_file(path).first, FileLock::Busy);
    ::unlink(path.c_str());
}

}  // namespace
