#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/gateway_conversion/anthropic_response.h"

using nimbo::ConversionWarnings;
using nlohmann::json;

TEST(AnthropicResponse, ChatCompletionAsMessage) {
    const struct {
        const char* name;
        const char* answer;
        const char* content;
        const char* stop_reason;
        int input_tokens, output_tokens;
        std::vector<std::string> warnings;
    } cases[] = {
        {"text",
         R"({"id": "c1", "model": "backend-name", "choices": [{"message": {"content": "Hi", "reasoning_content": "r"},
             "finish_reason": "stop"}], "usage": {"prompt_tokens": 5, "completion_tokens": 2}})",
         R"([{"type": "text", "text": "Hi"}])",
         "end_turn",
         5,
         2,
         {}},
        {"content parts joined",
         R"({"id": "c1", "choices": [{"message": {"content": [{"type": "text", "text": "a"}, {"type": "image"},
             {"type": "text", "text": "b"}]}, "finish_reason": "length"}]})",
         R"([{"type": "text", "text": "a\nb"}])",
         "max_tokens",
         0,
         0,
         {}},
        {"tool call only, finish stop",
         R"({"id": "c1", "choices": [{"message": {"content": null, "tool_calls": [
             {"id": "call_1", "type": "function", "function": {"name": "get", "arguments": "{\"a\":1}"}}]},
             "finish_reason": "stop"}]})",
         R"([{"type": "tool_use", "id": "call_1", "name": "get", "input": {"a": 1}}])",
         "tool_use",
         0,
         0,
         {}},
        {"text then tool calls with odd arguments",
         R"({"id": "c1", "choices": [{"message": {"content": "Let me see.", "tool_calls": [
             {"id": "a", "function": {"name": "f", "arguments": "[1,2]"}},
             {"id": "b", "function": {"name": "f", "arguments": "not json"}},
             {"id": "c", "function": {"name": "f", "arguments": ""}},
             {"id": "d", "function": {"name": "f", "arguments": {"k": true}}},
             {"id": "e", "function": {"name": "f", "arguments": 3}},
             {"id": "f", "function": {"name": "f"}}, 7]}, "finish_reason": "tool_calls"}]})",
         R"([{"type": "text", "text": "Let me see."},
             {"type": "tool_use", "id": "a", "name": "f", "input": {"_value": [1, 2]}},
             {"type": "tool_use", "id": "b", "name": "f", "input": {"_raw": "not json"}},
             {"type": "tool_use", "id": "c", "name": "f", "input": {}},
             {"type": "tool_use", "id": "d", "name": "f", "input": {"k": true}},
             {"type": "tool_use", "id": "e", "name": "f", "input": {}},
             {"type": "tool_use", "id": "f", "name": "f", "input": {}}])",
         "tool_use",
         0,
         0,
         {"request warning", "Tool arguments were not an object; wrapped as _value",
          "Failed to parse tool arguments as JSON; wrapped as _raw",
          "Tool arguments had unsupported type; using empty object"}},
        {"nameless tool call dropped",
         R"({"id": "c1", "choices": [{"message": {"tool_calls": [{"id": "x", "function": {"arguments": "{}"}},
             {"id": "y"}]}}]})",
         R"([{"type": "text", "text": ""}])",
         "end_turn",
         0,
         0,
         {"request warning", "Encountered tool_call without function name"}},
        {"no choices",
         R"({"id": "c1", "usage": {"prompt_tokens": 3}})",
         R"([{"type": "text", "text": ""}])",
         "end_turn",
         3,
         0,
         {}},
        // Counts of any number are clamped to 32 bits, never narrowed unchecked.
        {"counts beyond 32 bits",
         R"({"id": "c1", "usage": {"prompt_tokens": 1e30, "completion_tokens": 18446744073709551615}})",
         R"([{"type": "text", "text": ""}])",
         "end_turn",
         2147483647,
         2147483647,
         {}},
    };
    for (const auto& c : cases) {
        const ConversionWarnings request_warnings =
            c.warnings.empty() ? ConversionWarnings{} : ConversionWarnings{"request warning"};
        const json message =
            nimbo::chat_completion_to_anthropic(json::parse(c.answer), "client-name", request_warnings);
        json expected = {{"id", "c1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "client-name"},
                         {"content", json::parse(c.content)},
                         {"stop_reason", c.stop_reason},
                         {"stop_sequence", nullptr},
                         {"usage", {{"input_tokens", c.input_tokens}, {"output_tokens", c.output_tokens}}}};
        if (!c.warnings.empty()) expected["warnings"] = c.warnings;
        EXPECT_EQ(message, expected) << c.name;
    }
}

TEST(AnthropicResponse, MissingIdsAreMadeAndDistinct) {
    const json message = nimbo::chat_completion_to_anthropic(
        json::parse(R"({"choices": [{"message": {"tool_calls": [{"function": {"name": "f"}},
            {"function": {"name": "g"}}]}}]})"),
        "m", {});
    EXPECT_EQ(message["id"].get<std::string>().rfind("msg_", 0), 0u);
    const auto& content = message["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["id"].get<std::string>().rfind("msg_", 0), 0u);
    EXPECT_NE(content[0]["id"], content[1]["id"]);
    EXPECT_NE(content[0]["id"], message["id"]);
}

TEST(AnthropicResponse, TextMembersOfAnotherTypeThrow) {
    for (const char* answer :
         {R"({"id": 5})", R"({"choices": [{"finish_reason": 1}]})", R"({"usage": {"prompt_tokens": "5"}})",
          R"({"choices": [{"message": {"tool_calls": [{"function": {"name": 1}}]}}]})"}) {
        EXPECT_THROW(nimbo::chat_completion_to_anthropic(json::parse(answer), "m", {}), json::type_error) << answer;
    }
}

TEST(AnthropicResponse, StatusOfBackendErrors) {
    const std::pair<const char*, int> cases[] = {
        {R"({"code": 400, "type": "invalid_request_error"})", 400},
        {R"({"type": "model_not_loaded"})", 404},
        {R"({"type": "unsupported_operation"})", 400},
        {R"({"code": 200})", 500},
        {R"({"status_code": 503, "code": 429})", 503},
        {R"({"status_code": 200, "code": 429})", 429},
        {R"({"status_code": "429"})", 500},
        {R"({"status_code": 429.0})", 500},
        {R"({"details": {"status_code": 413}})", 413},
        {R"({"details": {"code": 409}, "type": "invalid_request"})", 409},
        {R"({"type": ["odd"]})", 500},
        {R"("text")", 500},
        {"null", 500},
    };
    for (const auto& [error, status] : cases) {
        EXPECT_EQ(nimbo::anthropic_status_for_backend_error(json::parse(error)), status) << error;
    }
}
