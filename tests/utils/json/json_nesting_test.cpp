// The nesting bound of the JSON texts the server reads.

#include "server/utils/json/json_nesting.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace nimbo {
namespace {

TEST(JsonNesting, CountsTheBracketsOutsideStringsAndNamesTheFirstBeyondTheLimit) {
    constexpr auto npos = std::string::npos;
    const std::pair<std::string, std::size_t> cases[] = {
        {"[[[]]]", npos},
        {"[[[[]]]]", 3},
        {R"(["[[[[", {"a": "]]]]"}])", npos},
        {R"(["\"[[[[", "\\", [[]]])", npos},
        {R"(["\"", [[[]]]])", 9},
        {"[[\"unterminated [[[[", npos},
        {"[[\"ends in a backslash \\", npos},
        {"]]]][[[[[[[", npos},
        {"not json {{{{", 12},
        // Bytes of multi-byte characters and control bytes inside a string are skipped like any other.
        {"[\"\xC3\xA9\x01[[[[\", [[]]]", npos},
    };
    for (const auto& [text, beyond] : cases) {
        EXPECT_EQ(utils::json_nesting_beyond(text, 3), beyond) << text;
        EXPECT_EQ(utils::json_nesting_within(text, 3), beyond == npos) << text;
    }
}

TEST(JsonNesting, TheBoundIsFiveHundredAndTwelveLevels) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_NO_THROW(utils::check_json_nesting(nested(utils::kMaxJsonNesting)));
    try {
        utils::check_json_nesting(nested(utils::kMaxJsonNesting + 1));
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "nesting deeper than 512 levels");
    }
}

}  // namespace
}  // namespace nimbo
