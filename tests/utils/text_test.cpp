#include "server/utils/text.h"

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

TEST(TextHelpers, LowerAndTrim) {
    EXPECT_EQ(to_lower("AbC-1"), "abc-1");
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    // Bytes outside A-Z pass unchanged; the blanks are the caller's.
    EXPECT_EQ(to_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
    EXPECT_EQ(trim("--a-b-", "-"), "a-b");
}

}  // namespace
}  // namespace nimbo::utils
