/*
 * Checks how nested cancel scopes combine. Each scope lasts for its C++ block and brings a flag, a
 * callback or both; current() gives the innermost combination, with the missing part taken from
 * the scope around it.
 */
#include "server/utils/http/request_cancel_scope.h"

#include <atomic>

#include <gtest/gtest.h>

namespace {

using nimbo::RequestCancelScope;
using nimbo::utils::HttpRequestCancel;

TEST(RequestCancelScope, AnInnerScopeKeepsWhatItDoesNotReplace) {
    EXPECT_FALSE(RequestCancelScope::current().should_abort());
    std::atomic<bool> call_cancelled{false};
    bool client_gone = false;
    {
        // The scope keeps the address of the flag, not its value, so the flag is declared outside
        // the block and outlives it.
        RequestCancelScope call(HttpRequestCancel{.cancelled = &call_cancelled});
        // A route's own scope brings the client check only: the call's flag stays.
        RequestCancelScope route(HttpRequestCancel{.should_cancel = [&client_gone] { return client_gone; }});
        EXPECT_EQ(RequestCancelScope::current().cancelled, &call_cancelled);
        EXPECT_FALSE(RequestCancelScope::current().should_abort());
        // The innermost scope brought no flag, so a true answer here comes from the outer call's.
        call_cancelled = true;
        EXPECT_TRUE(nimbo::capture_request_cancel_check().should_abort());
        call_cancelled = false;
        {
            // A scope with a flag of its own replaces the flag and keeps the check.
            std::atomic<bool> load_cancelled{false};
            RequestCancelScope load(HttpRequestCancel{.cancelled = &load_cancelled});
            EXPECT_EQ(RequestCancelScope::current().cancelled, &load_cancelled);
            // The load's own flag is still false; the abort comes from the route's check,
            // inherited by this scope.
            client_gone = true;
            EXPECT_TRUE(RequestCancelScope::current().should_abort());
            client_gone = false;
        }
        EXPECT_EQ(RequestCancelScope::current().cancelled, &call_cancelled);
    }
    EXPECT_EQ(RequestCancelScope::current().cancelled, nullptr);
    EXPECT_FALSE(static_cast<bool>(RequestCancelScope::current().should_cancel));
}

}  // namespace
