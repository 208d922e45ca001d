/*
 * Checks that keys_equal accepts only an exact match, so letter case, a trailing blank and an
 * empty key all count.
 */
#include "server/utils/crypto/api_keys.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(Keys, ConstantTimeComparisonIsExact) {
    EXPECT_TRUE(keys_equal("secret", "secret"));
    EXPECT_FALSE(keys_equal("secret", "secreT"));
    EXPECT_FALSE(keys_equal("secret", "secret "));
    EXPECT_FALSE(keys_equal("", "secret"));
    // A comparison that started over at the end of the shorter key would accept this one.
    EXPECT_FALSE(keys_equal("secretsecret", "secret"));
}

}  // namespace
}  // namespace nimbo
