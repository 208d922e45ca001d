#include <gtest/gtest.h>

#include "server/services/gateway_conversion/conversion_warnings.h"

using nimbo::ConversionWarnings;

TEST(ConversionWarnings, EachTextOnceInOrderOfFirstOccurrence) {
    ConversionWarnings warnings;
    for (const char* text : {"b", "a", "b", "a\n", "a\\n"}) nimbo::add_warning(warnings, text);
    EXPECT_EQ(warnings, (ConversionWarnings{"b", "a", "a\\n"}));
    EXPECT_EQ(nimbo::join_strings(warnings, " | "), "b | a | a\\n");
    EXPECT_EQ(nimbo::join_strings({}, " | "), "");
}
