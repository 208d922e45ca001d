/*
 * Checks the running count kept for each error kind: making a typed exception adds one to its own
 * kind, and copying it adds nothing.
 */
#include "server/service_errors.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(RaisedErrors, EachTypedFailureCountsOnceUnderItsKindWhereItIsMade) {
    // The counts are running totals, so they are read first and only the difference is judged:
    // made and the thrown exception give + 2.
    const std::uint64_t invalid = raised_error_count(ErrorKind::InvalidRequest);
    const std::uint64_t missing = raised_error_count(ErrorKind::NotFound);
    {
        const InvalidRequestException made("x");
        const InvalidRequestException copied = made;  // a copy is the same failure
        (void)copied;
    }
    try {
        throw NimboException(ErrorKind::InvalidRequest, "y");
    } catch (const NimboException&) {}
    EXPECT_EQ(raised_error_count(ErrorKind::InvalidRequest), invalid + 2);
    EXPECT_EQ(raised_error_count(ErrorKind::NotFound), missing);
    EXPECT_EQ(raised_error_count(ErrorKind::Count), 0u) << "not a kind";
}

}  // namespace
}  // namespace nimbo
