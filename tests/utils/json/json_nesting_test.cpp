// The nesting bound of the JSON texts the server reads.

#include "server/utils/json/json_nesting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace nimbo {
namespace {

TEST(JsonNesting, CountsTheBracketsOutsideStringsAndNamesTheFirstBeyondTheLimit) {
    constexpr auto npos = std::string::npos;
    // Each text is paired with the offset of the first bracket that opens a fourth level, or npos
    // if none does. In the fifth text the escaped quote stays inside its string, so the brackets
    // at 0, 7 and 8 open three levels and the one at 9 is the answer. Closers count below zero:
    // four of them, then seven openers, end at level 3, where a count held at zero would report
    // offset 7.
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
        // Without this a call that threw nothing would pass unnoticed.
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "nesting deeper than 512 levels");
    }
}

TEST(JsonNesting, APeersTextPastTheBoundParsesAsNoJson) {
    using nlohmann::json;
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(utils::parse_within_nesting<json>(nested(utils::kMaxJsonNesting)),
              json::parse(nested(utils::kMaxJsonNesting)));
    // One level too deep, cut short and no JSON at all give the same discarded value, so a caller
    // cannot tell them apart by it.
    const std::string refused[] = {nested(utils::kMaxJsonNesting + 1), "{\"a\": ", "not json"};
    for (const std::string& text : refused) EXPECT_TRUE(utils::parse_within_nesting<json>(text).is_discarded()) << text;
}

}  // namespace
}  // namespace nimbo
