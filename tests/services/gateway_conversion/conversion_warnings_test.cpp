#include <gtest/gtest.h>

#include <string>

#include "server/services/gateway_conversion/conversion_warnings.h"

using nimbo::ConversionWarnings;

TEST(ConversionWarnings, EachTextOnceInOrderOfFirstOccurrence) {
    ConversionWarnings warnings;
    for (const char* text : {"b", "a", "b", "a\n", "a\\n"}) nimbo::add_warning(warnings, text);
    EXPECT_EQ(warnings, (ConversionWarnings{"b", "a", "a\\n"}));
    EXPECT_EQ(nimbo::join_strings(warnings, " | "), "b | a | a\\n");
    EXPECT_EQ(nimbo::join_strings({}, " | "), "");
}

// A request naming thousands of distinct unknown things keeps a bounded list, each new text being compared with
// every one kept: the first ones, then a last text saying that more were dropped.
TEST(ConversionWarnings, ManyDistinctTextsKeepTheFirstAndSayMoreWereDropped) {
    ConversionWarnings warnings;
    for (int i = 0; i < 5000; ++i)
        nimbo::add_warning(warnings, "Unsupported content block type 't" + std::to_string(i) + "'");
    ASSERT_EQ(warnings.size(), nimbo::kMostWarnings + 1);
    EXPECT_EQ(warnings.front(), "Unsupported content block type 't0'");
    EXPECT_EQ(warnings[nimbo::kMostWarnings - 1],
              "Unsupported content block type 't" + std::to_string(nimbo::kMostWarnings - 1) + "'");
    EXPECT_EQ(warnings.back(), nimbo::kMoreWarningsDropped);
}
