// Numbers from outside read as 64-bit integers, whatever form the JSON gave them.

#include "server/utils/json/json_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {
namespace {

TEST(JsonCount, SixtyFourBitReadsHoldEveryNumberFormWithinTheirRange) {
    constexpr auto u_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i_min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        // An empty optional stands for a value that is no JSON number; numbers out of range are
        // clamped instead.
        std::optional<std::uint64_t> as_unsigned;
        std::optional<std::int64_t> as_signed;
    };
    // Fractions are cut toward zero and the result is then held to the range: "-12.9" reads as -12
    // signed and 0 unsigned. The float -9223372036854777856.0 is the next double below the signed
    // minimum, 2048 further down, and so the nearest one that has to be clamped.
    const Case cases[] = {
        {"0", 0, 0},
        {"-0.0", 0, 0},
        {"12.9", 12, 12},
        {"-12.9", 0, -12},
        {"-1", 0, -1},
        {"9223372036854775807", 9223372036854775807u, i_max},
        {"9223372036854775808", 9223372036854775808u, i_max},
        {"18446744073709551615", u_max, i_max},
        {"-9223372036854775808", 0, i_min},
        // Floats at and beyond the ends, which a bare cast turns into anything.
        {"9223372036854775808.0", 9223372036854775808u, i_max},
        {"-9223372036854775808.0", 0, i_min},
        {"-9223372036854777856.0", 0, i_min},
        {"18446744073709551616.0", u_max, i_max},
        {"1e20", u_max, i_max},
        {"1e300", u_max, i_max},
        {"-1e300", 0, i_min},
        {"5e-324", 0, 0},
        {"\"12\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The library picks the storage from the text: 9223372036854775808 becomes an unsigned
        // integer and 9223372036854775808.0 a double, so the two take different paths to the same
        // answer.
        const nlohmann::json value = nlohmann::json::parse(c.text);
        EXPECT_EQ(utils::json_unsigned(value), c.as_unsigned) << c.text;
        EXPECT_EQ(utils::json_int64(value), c.as_signed) << c.text;
    }
}

}  // namespace
}  // namespace nimbo
