/*
 * Checks that a scope guard runs its callable once when its block ends, normally or by an
 * exception, and not after a dismissal; one counter runs through the three blocks.
 */
#include "server/utils/lifetime/scope_exit.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

TEST(ScopeExit, RunsOnReturnAndOnThrowButNotWhenDismissed) {
    int runs = 0;
    {
        ScopeExit count([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    try {
        ScopeExit count([&] { ++runs; });
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(runs, 2);
    {
        ScopeExit count([&] { ++runs; });
        count.dismiss();
    }
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace nimbo::utils
