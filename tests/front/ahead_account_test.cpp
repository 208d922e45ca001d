/*
 * Checks a byte count shared by many holders, where a capped take can be refused and an uncapped
 * add cannot. Shares draw on one account and hand back what they hold when destroyed, both bytes
 * and places for bodies read on workers. The tests go from a single account, through the life of
 * one share, to many shares and threads on the same account.
 */
#include "server/front/ahead_account.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

// Each row starts from what the row before left. With 60 held, 41 under a cap of 100 would make
// 101 and is refused whole, while 40 lands exactly on the cap. In the last row a plain sum of 101
// and the largest value would wrap to 100 and seem to fit.
TEST(AheadAccount, TakesUpToItsCapAndNoMore) {
    AheadAccount account;
    struct Case {
        uint64_t bytes;
        uint64_t cap;
        bool taken;
        uint64_t held_after;
    };
    // One after another, on the same account.
    const Case cases[] = {
        {60, 100, true, 60},    {41, 100, false, 60},
        {40, 100, true, 100},   {1, 100, false, 100},
        {0, 100, true, 100},    {1, 200, true, 101},
        {300, 200, false, 101}, {~uint64_t{0}, ~uint64_t{0}, false, 101},  // no wrap past the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(account.take(c.bytes, c.cap), c.taken) << c.bytes << " under " << c.cap;
        EXPECT_EQ(account.held(), c.held_after) << c.bytes << " under " << c.cap;
    }
    account.add(1000);  // whatever it holds
    EXPECT_EQ(account.held(), 1101u);
    // The 1101 held are already above this cap, so an unsigned cap minus held would wrap to a huge
    // room.
    EXPECT_FALSE(account.take(1, 1100));
    account.give(1101);
    EXPECT_TRUE(account.take(100, 100));
}

// A connection's share goes back whole when it ends, its body read on a worker too.
TEST(AheadAccount, AShareGivesBackAllItHoldsWhenItEnds) {
    AheadAccount account;
    {
        AheadAccount::Share first(account);
        ASSERT_TRUE(first.take(500, 1000));
        first.add(700);
        first.give(200);
        EXPECT_EQ(first.held(), 1000u);
        EXPECT_FALSE(first.take(1, 1000));
        EXPECT_TRUE(first.take_worker_body());
        // The second call succeeds too, but the account still counts one body for this share.
        EXPECT_TRUE(first.take_worker_body());  // once a connection
        EXPECT_EQ(account.worker_bodies(), 1u);
        EXPECT_EQ(account.held(), 1000u);
    }
    EXPECT_EQ(account.held(), 0u);
    EXPECT_EQ(account.worker_bodies(), 0u);
}

// At most kBodiesOnWorkers bodies are read on workers at once, from any number of threads.
TEST(AheadAccount, BodiesOnWorkersAndBytesStayWithinTheirBounds) {
    AheadAccount account;
    std::vector<std::unique_ptr<AheadAccount::Share>> shares;
    for (size_t i = 0; i < AheadAccount::kBodiesOnWorkers + 3; ++i) {
        shares.push_back(std::make_unique<AheadAccount::Share>(account));
        EXPECT_EQ(shares.back()->take_worker_body(), i < AheadAccount::kBodiesOnWorkers) << i;
    }
    // The last share was refused in the loop, so it gets a place only because the first one gives
    // its own back.
    shares.front()->give_worker_body();
    EXPECT_TRUE(shares.back()->take_worker_body());
    EXPECT_EQ(account.worker_bodies(), AheadAccount::kBodiesOnWorkers);

    constexpr uint64_t kCap = 10000;
    std::atomic<uint64_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!account.take(700, kCap)) continue;
                // Raises the highest count seen. A failed exchange reloads seen, so the loop ends
                // once another thread has recorded as much or more.
                for (uint64_t now = account.held(), seen = most.load(); now > seen;)
                    if (most.compare_exchange_weak(seen, now)) break;
                account.give(700);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most.load(), kCap);
    // The shares still alive hold places but no bytes, so zero means no take or give was lost
    // between threads.
    EXPECT_EQ(account.held(), 0u);
}

}  // namespace
}  // namespace nimbo
