// Lookups in the job operation table.

#include "server/jobs/job_op_table.h"

#include <gtest/gtest.h>

namespace {

using nimbo::jobs::JobOp;
using nimbo::jobs::JobOpTable;
using nimbo::jobs::ojson;

// Registers operations by name and checks that a lookup matches exact case, gives null for an
// unknown or empty name, and sees the later of two entries.
TEST(JobOpTable, FindsExactNamesAndAddReplaces) {
    JobOpTable table;
    table.add("load", {.run = [](const ojson&, const ojson&, const std::atomic<bool>&) { return ojson(1); }});
    table.add("echo", {});
    // Differs from the first "load" in both result and flag, so 2 and exclusive below show that
    // the whole entry was replaced.
    table.add("load", {.run = [](const ojson&, const ojson&, const std::atomic<bool>&) { return ojson(2); },
                       .exclusive = true});
    std::atomic<bool> cancel{false};
    ASSERT_NE(table.find("load"), nullptr);
    EXPECT_TRUE(table.find("load")->exclusive);
    EXPECT_EQ(table.find("load")->run(ojson::object(), ojson::object(), cancel), 2);
    EXPECT_EQ(table.find("Load"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
    EXPECT_EQ(table.names(), (std::set<std::string>{"echo", "load"}));
}

}  // namespace
