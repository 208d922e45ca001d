// Slot actions reach the child only with a checked id and action.

#include "server/backends/llamacpp/slot_action.h"

#include <gtest/gtest.h>

#include "server/router/router.h"

namespace {

using nimbo::InvalidRequestException;
using nimbo::backends::llamacpp::slot_action_path;

// The id and action become part of a URL, so the id must not be negative and the action must equal
// one of three words exactly.
TEST(SlotAction, PathFromCheckedValuesOnly) {
    EXPECT_EQ(slot_action_path(0, "save"), "/slots/0?action=save");
    EXPECT_EQ(slot_action_path(12, "restore"), "/slots/12?action=restore");
    EXPECT_EQ(slot_action_path(3, "erase"), "/slots/3?action=erase");

    EXPECT_THROW(slot_action_path(-1, "save"), InvalidRequestException);
    // Case, trailing spaces and characters such as '&', '#' or '/' are refused, because they could
    // change the query or the path.
    for (const std::string action : {"", "Save", "save&x=1", "erase ", "../health", "restore#"})
        EXPECT_THROW(slot_action_path(0, action), InvalidRequestException) << action;
    // EXPECT_THROW does not show the message, so it is read in a catch block; FAIL() covers the
    // case of no exception.
    try {
        slot_action_path(0, "drop");
        FAIL();
    } catch (const InvalidRequestException& e) {
        EXPECT_EQ(e.message(), "Invalid request: slot action must be one of save, restore, erase");
    }
}

}  // namespace
