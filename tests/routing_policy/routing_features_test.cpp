// The facts a routing policy reads from chat completions, completions and
// responses bodies.

#include "server/routing_policy/routing_features.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nimbo::RoutingFeatures;
using nlohmann::json;

// Each row parses one body and checks the facts read from it. An image part sets has_images but
// adds no characters. A prompt made of token numbers yields empty text and a total of 0 instead of
// an error.
TEST(RoutingFeatures, ReadFromEachKindOfBody) {
    struct Case {
        const char* body;
        std::string text;
        // Newlines that join the parts of one message count, but those that join separate input
        // items do not. The first row gives 3 + 3 + 2 + 5 = 13, where "ab\ncd" is 5. The roleless
        // items "x" and "y" give the text "x\ny" of 3 characters but a total of 2.
        std::size_t total_chars;
        bool has_images = false;
    } cases[] = {
        // The latest user turn is the text; every message counts towards the total.
        {R"({"messages": [{"role": "system", "content": "sys"}, {"role": "user", "content": "old"},
                          {"role": "assistant", "content": "ok"},
                          {"role": "user", "content": [{"type": "text", "text": "ab"}, {"type": "image_url"},
                                                       {"type": "text", "text": "cd"}]}]})",
         "ab\ncd", 3 + 3 + 2 + 5, true},
        {R"({"messages": [{"role": "system", "content": "sys"}, {"role": "assistant", "content": "hello"}]})", "", 8},
        {R"({"prompt": ["a", "b"]})", "a\nb", 3},
        {R"({"prompt": [1, 2, 3]})", "", 0},
        {R"({"input": "hello"})", "hello", 5},
        // Input items without roles are joined when no user turn exists.
        {R"({"input": [{"type": "input_text", "text": "x"}, "y", {"type": "input_image"}]})", "x\ny", 2, true},
        {R"({"input": [{"role": "user", "content": [{"type": "input_text", "text": "q"}]}, {"type": "input_text", "text": "zz"}]})",
         "q", 3},
        // "messages" wins over "prompt"; a "messages" that is no array falls back.
        {R"({"messages": [{"role": "user", "content": "m"}], "prompt": "p"})", "m", 1},
        {R"({"messages": "m", "prompt": "pp", "input": "i"})", "pp", 2},
        {R"({"messages": {}, "input": "iii"})", "iii", 3},
        {R"([1])", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The model name comes from the second argument, not from the body, as no body here has a
        // "model" key.
        const RoutingFeatures features = RoutingFeatures::from_request(json::parse(c.body), {.name = "picker"});
        EXPECT_EQ(features.text, c.text);
        // chars measures the chosen text alone. With only a system and an assistant message it is
        // 0 while total_chars is 8.
        EXPECT_EQ(features.chars, c.text.size());
        EXPECT_EQ(features.total_chars, c.total_chars);
        EXPECT_EQ(features.has_images, c.has_images);
        EXPECT_EQ(features.model, "picker");
    }
}

TEST(RoutingFeatures, ToolsTokenLimitAndMetadata) {
    struct Case {
        const char* body;
        // Only a positive integer counts as a limit. 0 and -3 are passed over for the next key,
        // giving 512 and 7, and the float 100.0 leaves the limit unset. A value above the signed
        // 64-bit range, such as 2^64 - 1, is clamped to INT64_MAX.
        std::optional<int64_t> max_tokens;
        bool has_tools;
    } cases[] = {
        {R"({"max_tokens": 0, "max_completion_tokens": 512})", 512, false},
        {R"({"max_tokens": 100.0})", std::nullopt, false},
        {R"({"max_tokens": -3, "max_output_tokens": 7})", 7, false},
        {R"({"max_tokens": 18446744073709551615})", INT64_MAX, false},
        {R"({"tools": [{"type": "function"}]})", std::nullopt, true},
        {R"({"tools": []})", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RoutingFeatures features = RoutingFeatures::from_request(json::parse(c.body), {});
        EXPECT_EQ(features.max_tokens, c.max_tokens);
        EXPECT_EQ(features.has_tools, c.has_tools);
    }
    const RoutingFeatures features =
        RoutingFeatures::from_request(json::parse(R"({"metadata": {"tier": "gold", "n": 3}})"), {});
    // Only string values are kept, so "n": 3 is dropped without affecting "tier".
    EXPECT_EQ(features.metadata, (std::map<std::string, std::string>{{"tier", "gold"}}));
}

// A role or part type of the wrong JSON type throws instead of being skipped, so callers of
// from_request have to expect json::type_error even for a body that parsed.
TEST(RoutingFeatures, ARoleThatIsNoStringThrows) {
    EXPECT_THROW(RoutingFeatures::from_request(json::parse(R"({"messages": [{"role": 1, "content": "x"}]})"), {}),
                 json::type_error);
    EXPECT_THROW(RoutingFeatures::from_request(
                     json::parse(R"({"messages": [{"role": "user", "content": [{"type": 2, "text": "x"}]}]})"), {}),
                 json::type_error);
}

}  // namespace
