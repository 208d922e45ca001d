/*
 * Checks the shared budget that bounds how many bytes of answers are held at one time. Each holder
 * takes bytes from the budget it was given, and a take that would pass the bound fails without
 * changing either count. Bytes return when a holder is released, destroyed or assigned over, while
 * a move hands them on. The last test repeats this with threads that compete for the same budget.
 */
#include "server/utils/http/held_answers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nimbo::test {
namespace {

using utils::HeldAnswerBudget;
using utils::HeldAnswerBytes;

// The steps build on each other: after 40 and 40, a take of 30 would make 110 and fails, while 20
// reaches exactly 100. A full budget still grants a take of 0.
TEST(HeldAnswerBudget, TheAnswerThatWouldPassTheBoundFailsAndTheHeldOnesKeepTheirs) {
    HeldAnswerBudget budget(100);
    HeldAnswerBytes first(&budget);
    HeldAnswerBytes second(&budget);
    HeldAnswerBytes third(&budget);
    // [holder, bytes asked, taken, what all hold together after]
    struct Step {
        HeldAnswerBytes* holder;
        size_t bytes;
        bool taken;
        size_t total;
    } steps[] = {
        {&first, 40, true, 40},  {&second, 40, true, 80}, {&third, 30, false, 80},
        {&third, 20, true, 100}, {&first, 1, false, 100}, {&second, 0, true, 100},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        // Read before the take, to show that a refusal leaves the holder's own count alone.
        const size_t before = step.holder->bytes();
        EXPECT_EQ(step.holder->take(step.bytes), step.taken) << "step " << i;
        EXPECT_EQ(step.holder->bytes(), before + (step.taken ? step.bytes : 0)) << "step " << i;
        EXPECT_EQ(budget.total_held_bytes(), step.total) << "step " << i;
    }
    EXPECT_EQ(first.bytes(), 40u);
    EXPECT_EQ(second.bytes(), 40u);
    EXPECT_EQ(third.bytes(), 20u);
}

TEST(HeldAnswerBudget, BytesGoBackWhenTheirAnswerIsReleasedDestroyedMovedOrAssignedOver) {
    HeldAnswerBudget budget(100);
    HeldAnswerBytes kept(&budget);
    ASSERT_TRUE(kept.take(60));
    {
        HeldAnswerBytes gone(&budget);
        // 60 are held already, so 50 more would make 110. The refusal leaves room for the 40 that
        // follow.
        EXPECT_FALSE(gone.take(50));
        ASSERT_TRUE(gone.take(40));
        EXPECT_EQ(budget.total_held_bytes(), 100u);
    }
    EXPECT_EQ(budget.total_held_bytes(), 60u);

    HeldAnswerBytes moved(std::move(kept));
    EXPECT_EQ(moved.bytes(), 60u);
    // The moved-from holder must count 0, or its bytes would be given back twice.
    EXPECT_EQ(kept.bytes(), 0u);
    kept.release();  // holds nothing: gives back nothing
    EXPECT_EQ(budget.total_held_bytes(), 60u);

    HeldAnswerBytes other(&budget);
    ASSERT_TRUE(other.take(30));
    other = std::move(moved);  // its own 30 go back, the moved 60 stay
    EXPECT_EQ(budget.total_held_bytes(), 60u);
    other.release();
    EXPECT_EQ(budget.total_held_bytes(), 0u);
    EXPECT_TRUE(other.take(100));  // the budget stays after a release
}

TEST(HeldAnswerBudget, WithoutABudgetEveryTakeSucceedsAndOneLargerThanTheBoundNever) {
    HeldAnswerBytes unbounded;
    EXPECT_TRUE(unbounded.take(SIZE_MAX));
    HeldAnswerBudget budget(100);
    HeldAnswerBytes huge(&budget);
    EXPECT_FALSE(huge.take(SIZE_MAX));
    EXPECT_FALSE(huge.take(101));
    EXPECT_EQ(budget.total_held_bytes(), 0u);
}

TEST(HeldAnswerBudget, ManyThreadsTakingTogetherNeverHoldPastTheBound) {
    constexpr size_t kBound = 1000;
    HeldAnswerBudget budget(kBound);
    std::vector<HeldAnswerBytes> answers;
    // All holders are made before a thread starts, because a growing vector would move them away
    // from the references the threads use.
    for (int i = 0; i < 8; ++i) answers.emplace_back(&budget);
    std::vector<std::thread> threads;
    for (HeldAnswerBytes& answer : answers)
        threads.emplace_back([&answer] {
            // Each thread stops at its first refusal. Together they ask for up to 80000 bytes, so
            // the bound is sure to be reached.
            for (int i = 0; i < 10000 && answer.take(1); ++i) {}
        });
    for (std::thread& thread : threads) thread.join();
    size_t held = 0;
    for (const HeldAnswerBytes& answer : answers) held += answer.bytes();
    EXPECT_EQ(held, budget.total_held_bytes());
    EXPECT_LE(held, kBound);
    // Allows one byte of slack for each holder: with 8 of them, more than 992 of the 1000 bytes
    // must have been granted.
    EXPECT_GT(held, kBound - answers.size());
    // Destroying the holders is what returns their bytes.
    answers.clear();
    EXPECT_EQ(budget.total_held_bytes(), 0u);
}

}  // namespace
}  // namespace nimbo::test
