/*
 * Drives the policy through simulated waves of connections, with times computed from one start
 * instant, so nothing sleeps. Opens report how many are held and closes report when; due then
 * takes the number still held and a time, and wake_at tells when to ask again. A true answer from
 * due changes the policy's state, so the order of calls matters.
 */
#include "server/front/heap_return_policy.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

using Clock = HeapReturnPolicy::Clock;
using std::chrono::seconds;
constexpr auto kSettle = HeapReturnPolicy::kSettle;
constexpr auto kInterval = HeapReturnPolicy::kInterval;
constexpr auto kNever = Clock::time_point::max();

// `count` connections come in one after another.
void open(HeapReturnPolicy& policy, size_t count) {
    // held takes the running total, not a step, so the peak reached is `count`; counting from 1
    // assumes none are open.
    for (size_t held = 1; held <= count; ++held) policy.held(held);
}
// `count` of them close at `when`.
void close(HeapReturnPolicy& policy, size_t count, Clock::time_point when) {
    for (size_t i = 0; i < count; ++i) policy.closed(when);
}

TEST(HeapReturnPolicy, NotDueWithoutMostOfManyClosed) {
    const Clock::time_point start = Clock::now();
    HeapReturnPolicy few;  // one connection at a time, however many in all
    for (int i = 0; i < 1000; ++i) {
        few.held(1);
        few.closed(start);
        EXPECT_FALSE(few.due(0, start + seconds(1)));
    }
    // One short of kMany: even closing all of them sets no wake time.
    open(few, HeapReturnPolicy::kMany - 1);
    close(few, HeapReturnPolicy::kMany - 1, start);
    EXPECT_FALSE(few.due(0, start + seconds(1)));
    EXPECT_EQ(few.wake_at(), kNever);

    HeapReturnPolicy busy;  // many held, then handed to workers: none closed
    open(busy, 1000);
    EXPECT_FALSE(busy.due(0, start + seconds(1)));
    EXPECT_EQ(busy.wake_at(), kNever);
}

TEST(HeapReturnPolicy, DueOnceAWaveOfClosesIsOver) {
    HeapReturnPolicy policy;
    const Clock::time_point start = Clock::now();
    open(policy, 1000);
    close(policy, 749, start);
    EXPECT_FALSE(policy.due(251, start + seconds(1)));  // a quarter still held
    EXPECT_EQ(policy.wake_at(), kNever);
    // The 750th close leaves 250 of 1000, exactly a quarter, which is low enough.
    close(policy, 1, start);
    EXPECT_FALSE(policy.due(250, start + kSettle / 2));  // still closing
    EXPECT_EQ(policy.wake_at(), start + kSettle);
    // A later close restarts the settling wait, so the earlier wake time passes without a true
    // answer.
    close(policy, 240, start + kSettle / 2);
    EXPECT_FALSE(policy.due(10, start + kSettle));
    EXPECT_EQ(policy.wake_at(), start + kSettle / 2 + kSettle);
    EXPECT_TRUE(policy.due(10, start + kSettle / 2 + kSettle));
    EXPECT_EQ(policy.wake_at(), kNever);
    // Counted afresh from the ten still held.
    close(policy, 10, start + seconds(10));
    // The peak is now 10, not 1000, so closing all ten is no large wave.
    EXPECT_FALSE(policy.due(0, start + seconds(20)));
}

TEST(HeapReturnPolicy, AtMostOncePerInterval) {
    HeapReturnPolicy policy;
    const Clock::time_point start = Clock::now();
    open(policy, 100);
    close(policy, 100, start);
    ASSERT_TRUE(policy.due(0, start + kSettle));

    open(policy, 100);
    close(policy, 100, start + seconds(1));
    EXPECT_FALSE(policy.due(0, start + seconds(2)));
    // The wait runs from the first true answer at start + kSettle, not from the second wave's
    // closes.
    EXPECT_EQ(policy.wake_at(), start + kSettle + kInterval);
    EXPECT_TRUE(policy.due(0, start + kSettle + kInterval));
}

}  // namespace
}  // namespace nimbo
