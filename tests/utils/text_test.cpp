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

TEST(TextHelpers, NearestWordIsAMisspellingNotAnotherWord) {
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("same", "same"), 0u);
    const std::vector<std::string> keys = {"port", "host", "max_loaded_models", "log_level"};
    EXPECT_EQ(nearest_word("max_loaded_model", keys), "max_loaded_models");
    EXPECT_EQ(nearest_word("prot", keys), "port");
    EXPECT_EQ(nearest_word("loglevel", keys), "log_level");
    EXPECT_EQ(nearest_word("colour", keys), "");
    EXPECT_EQ(nearest_word("anything", {}), "");
}

}  // namespace
}  // namespace nimbo::utils
