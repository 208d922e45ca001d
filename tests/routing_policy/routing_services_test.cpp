// The cost a model's record gives, and the thinking switches of a chat body.

#include "server/routing_policy/routing_services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nimbo::ModelInfo;
using nlohmann::json;

TEST(CostInfoFromModel, OwnPricesWinAndBadRowValuesLeaveFieldsUnset) {
    // The model's own price fields are set here and the extra row repeats one of them with another
    // value, which shows which source wins. The tier and the latency hint exist only in the row
    // and are taken from there.
    const ModelInfo own{.cost_input_per_million = 0,
                        .cost_output_per_million = 3,
                        .extra = {{"cost_input_per_million", 9}, {"cost_tier", "low"}, {"latency_ms_hint", 12.5}}};
    const nimbo::CostInfo cost = nimbo::cost_info_from_model(own);
    // A price of 0 counts as set, so the 9 in the row must not replace it.
    EXPECT_EQ(cost.cost_input_per_million, 0.0);
    EXPECT_EQ(cost.cost_output_per_million, 3.0);
    EXPECT_EQ(cost.cost_tier, "low");
    EXPECT_EQ(cost.latency_ms_hint, 12.5);

    // With no own prices the row supplies them, and each value is judged by itself: the negative
    // price, the unlisted tier and the text latency are dropped while 1.5 is kept.
    const ModelInfo row{.extra = {{"cost_input_per_million", 1.5},
                                  {"cost_output_per_million", -1},
                                  {"cost_tier", "Low"},
                                  {"latency_ms_hint", "fast"}}};
    const nimbo::CostInfo from_row = nimbo::cost_info_from_model(row);
    EXPECT_EQ(from_row.cost_input_per_million, 1.5);
    EXPECT_FALSE(from_row.cost_output_per_million);
    // Tier names are case-sensitive: "low" was accepted above, "Low" is not.
    EXPECT_FALSE(from_row.cost_tier);
    EXPECT_FALSE(from_row.latency_ms_hint);
}

// The body is edited in place and both switches are removed from it. Turning thinking off adds
// reasoning_effort "none", sets enable_thinking to false inside chat_template_kwargs and puts
// "/no_think\n" before the last user message. A switch of the wrong type, such as "no", is passed
// over, so thinking decides. Existing kwargs keep their other keys, and kwargs that are no object
// stay as they are.
TEST(SetRequestThinking, SwitchesDecideAndNeverReachTheBackend) {
    struct Case {
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        // enable_thinking wins over thinking.
        {R"({"enable_thinking": true, "thinking": false, "messages": [{"role": "user", "content": "hi"}]})",
         R"({"messages": [{"role": "user", "content": "hi"}]})"},
        {R"({"enable_thinking": false, "messages": [{"role": "user", "content": "a"}, {"role": "assistant",
             "content": "b"}, {"role": "user", "content": [{"type": "text"}]}, {"role": "user", "content": "c"}]})",
         R"({"reasoning_effort": "none", "chat_template_kwargs": {"enable_thinking": false},
             "messages": [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
                          {"role": "user", "content": [{"type": "text"}]}, {"role": "user", "content": "/no_think\nc"}]})"},
        {R"({"thinking": {"type": "disabled"}, "reasoning_effort": "none", "chat_template_kwargs": "keep"})",
         R"({"reasoning_effort": "none", "chat_template_kwargs": "keep"})"},
        {R"({"enable_thinking": "no", "thinking": false, "chat_template_kwargs": {"x": 1}})",
         R"({"reasoning_effort": "none", "chat_template_kwargs": {"x": 1, "enable_thinking": false}})"},
        {R"({"thinking": {"type": "enabled"}})", R"({})"},
        {R"({"messages": []})", R"({"messages": []})"},
    };
    for (const Case& c : cases) {
        json body = json::parse(c.body);
        nimbo::set_request_thinking(body);
        // Both sides are compared as parsed JSON, so the order of keys in the expected text does
        // not matter.
        EXPECT_EQ(body, json::parse(c.expected)) << c.body;
    }
    json untouched = json::parse(R"({"messages": []})");
    // The result is false when the body holds no switch at all.
    EXPECT_FALSE(nimbo::set_request_thinking(untouched));
}

}  // namespace
