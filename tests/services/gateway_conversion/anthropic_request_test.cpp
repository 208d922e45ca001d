/*
 * Feeds Anthropic-style request bodies to anthropic_to_chat_request and compares the resulting
 * chat request and the list of warnings with what is expected. Rows of JSON text go through
 * expect_converts with a null server context, which leaves the model name as it is. Parts the
 * converter cannot use are dropped, often with a warning, while certain members of the wrong JSON
 * type make it throw. The last test passes a ServerContext whose model manager is the small
 * Catalog defined here, to see how a requested name is resolved.
 */
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/server_context.h"
#include "server/services/gateway_conversion/anthropic_request.h"

using nimbo::ConversionWarnings;
using nlohmann::json;

namespace {

// body and chat are parsed before use, so key order and spacing in them do not matter. The whole
// object is compared, so an unexpected extra field fails the row; warnings must match in number
// and order.
struct Case {
    const char* name;
    const char* body;
    const char* chat;  // the whole converted request
    std::vector<std::string> warnings;
};

// Both checks are EXPECT, so a mismatch reports the row's name and the remaining rows still run.
void expect_converts(const Case& c) {
    ConversionWarnings warnings;
    const json chat = nimbo::anthropic_to_chat_request(nullptr, json::parse(c.body), warnings);
    EXPECT_EQ(chat, json::parse(c.chat)) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
}

// Knows the entries of names and one alias, fast for m. It strips no suffix, so m:latest is not
// found here.
class Catalog : public nimbo::ModelManager {
public:
    std::set<std::string> names;
    bool model_exists(const std::string& name) const override { return names.count(name) > 0; }
    std::optional<std::string> resolve_alias(const std::string& name) const override {
        if (name == "fast") return "m";
        return std::nullopt;
    }
    std::string resolve_requested_name(const std::string& name) const override {
        return resolve_alias(name).value_or(name);
    }
    // Throws even for entries of names, so a conversion cannot draw any model details from this
    // catalog.
    nimbo::ModelInfo get_model_info(const std::string& name) const override {
        throw std::runtime_error("Model not found: " + name);
    }
};

}  // namespace

// stream is written as false when the body lacks it. max_tokens becomes max_completion_tokens and
// stop_sequences becomes stop, while an unknown field disappears without a warning. System text
// blocks a and b become one leading message with a line break between them; an empty system string
// adds none. Equal warnings are kept once: the tools row has two bad entries, one without a name
// and the number 5, but expects one warning. With no valid tool left, tools is omitted, not sent
// as an empty list.
TEST(AnthropicRequest, TopLevelFields) {
    // A tool_choice without type becomes auto, and any becomes required; a tool choice lacking its
    // name, or of an unknown type, is dropped with a warning. A schema moves one level down into
    // json_schema, beside the fixed name response. An unusable thinking type leaves its field out,
    // so enable_thinking has three outcomes: true, false and absent.
    const Case cases[] = {
        {"bare", R"({"model": "m", "messages": []})", R"({"model": "m", "messages": [], "stream": false})", {}},
        {"sampling renamed",
         R"({"model": "m", "messages": [], "max_tokens": 64, "temperature": 0, "top_p": 0.9, "top_k": 40,
             "stop_sequences": ["END"], "stream": true, "unknown": 1})",
         R"({"model": "m", "messages": [], "max_completion_tokens": 64, "temperature": 0, "top_p": 0.9, "top_k": 40,
             "stop": ["END"], "stream": true})",
         {}},
        {"system blocks joined",
         R"({"model": "m", "system": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"},
             {"type": "image"}, 7], "messages": []})",
         R"({"model": "m", "messages": [{"role": "system", "content": "a\nb"}], "stream": false})",
         {"Ignored unsupported 'system' block type: image", "Ignored non-object block in 'system'"}},
        {"empty system adds nothing",
         R"({"model": "m", "system": "", "messages": []})",
         R"({"model": "m", "messages": [], "stream": false})",
         {}},
        {"tools",
         R"({"model": "m", "messages": [], "tools": [
             {"name": "get", "description": "d", "input_schema": {"type": "object"}, "cache_control": {}},
             {"name": "bare"}, {"description": "no name"}, 5]})",
         R"({"model": "m", "messages": [], "stream": false, "tools": [
             {"type": "function", "function": {"name": "get", "description": "d", "parameters": {"type": "object"}}},
             {"type": "function", "function": {"name": "bare", "description": "", "parameters": {}}}]})",
         {"Ignored invalid tool definition in 'tools'"}},
        {"only invalid tools",
         R"({"model": "m", "messages": [], "tools": [1, {}]})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored invalid tool definition in 'tools'"}},
        {"tool_choice without type",
         R"({"model": "m", "messages": [], "tool_choice": {}})",
         R"({"model": "m", "messages": [], "stream": false, "tool_choice": "auto"})",
         {}},
        {"tool_choice any",
         R"({"model": "m", "messages": [], "tool_choice": {"type": "any"}})",
         R"({"model": "m", "messages": [], "stream": false, "tool_choice": "required"})",
         {}},
        {"tool_choice none",
         R"({"model": "m", "messages": [], "tool_choice": {"type": "none"}})",
         R"({"model": "m", "messages": [], "stream": false, "tool_choice": "none"})",
         {}},
        {"tool_choice tool",
         R"({"model": "m", "messages": [], "tool_choice": {"type": "tool", "name": "get"}})",
         R"({"model": "m", "messages": [], "stream": false,
             "tool_choice": {"type": "function", "function": {"name": "get"}}})",
         {}},
        {"tool_choice tool without name",
         R"({"model": "m", "messages": [], "tool_choice": {"type": "tool"}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored tool_choice.type=tool without name"}},
        {"tool_choice unknown",
         R"({"model": "m", "messages": [], "tool_choice": {"type": "some"}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored unsupported tool_choice.type: some"}},
        {"json schema output",
         R"({"model": "m", "messages": [], "output_config": {"format": {"type": "json_schema", "schema": {"type": "object"}}}})",
         R"({"model": "m", "messages": [], "stream": false,
             "response_format": {"type": "json_schema", "json_schema": {"name": "response", "schema": {"type": "object"}}}})",
         {}},
        {"json object output",
         R"({"model": "m", "messages": [], "output_config": {"format": {"type": "json_object"}}})",
         R"({"model": "m", "messages": [], "stream": false, "response_format": {"type": "json_object"}})",
         {}},
        {"json schema without schema",
         R"({"model": "m", "messages": [], "output_config": {"format": {"type": "json_schema"}}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored unsupported output_config.format type: json_schema"}},
        {"output_config without format",
         R"({"model": "m", "messages": [], "output_config": {"effort": "high"}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {}},
        {"thinking enabled",
         R"({"model": "m", "messages": [], "thinking": {"type": "enabled", "budget_tokens": 9}})",
         R"({"model": "m", "messages": [], "stream": false, "enable_thinking": true})",
         {}},
        {"thinking disabled",
         R"({"model": "m", "messages": [], "thinking": {"type": "disabled"}})",
         R"({"model": "m", "messages": [], "stream": false, "enable_thinking": false})",
         {}},
        {"thinking auto",
         R"({"model": "m", "messages": [], "thinking": {"type": "auto"}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored unsupported thinking.type: auto"}},
        {"ignored fields",
         R"({"model": "m", "messages": [], "metadata": {}, "context_management": {}})",
         R"({"model": "m", "messages": [], "stream": false})",
         {"Ignored 'metadata' field", "Ignored 'context_management' field"}},
    };
    for (const auto& c : cases) expect_converts(c);
}

// A single text block is reduced to a plain string, also when it is what remains after unusable
// images are dropped; a usable image keeps the list of parts, and its base64 source turns into a
// data URL. A user message with nothing left vanishes, but an assistant message stays with an
// empty string. An absent role counts as user without a warning, and the unsupported role tool is
// mapped to user with one.
TEST(AnthropicRequest, Messages) {
    // One user message can become several. Each usable tool_result turns into a tool message of
    // its own, ahead of the user's text even when that text came first, and with no text left no
    // user message follows. Object content is written out as JSON text, and text blocks 1 and 2
    // are joined by a line break. Absent content becomes an empty string silently; the number 5
    // does too, but with a warning.
    const Case cases[] = {
        {"string and single text block",
         R"({"model": "m", "messages": [{"role": "user", "content": "hi"},
             {"role": "assistant", "content": [{"type": "text", "text": "x"}]}]})",
         R"({"model": "m", "stream": false,
             "messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "x"}]})",
         {}},
        {"text and image keep the parts",
         R"({"model": "m", "messages": [{"role": "user", "content": [{"type": "text", "text": "x"},
             {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBO"}}]}]})",
         R"({"model": "m", "stream": false, "messages": [{"role": "user", "content": [
             {"type": "text", "text": "x"},
             {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBO"}}]}]})",
         {}},
        {"unusable image",
         R"({"model": "m", "messages": [{"role": "user", "content": [{"type": "text", "text": "x"},
             {"type": "image", "source": {"type": "url", "url": "http://x"}}, {"type": "image"}]}]})",
         R"({"model": "m", "stream": false, "messages": [{"role": "user", "content": "x"}]})",
         {"Ignored image block with unsupported source format",
          "Ignored unsupported message content block type: image"}},
        // Chat templates want tool results right after the assistant's tool calls.
        {"tool round trip: tool messages before the user's text",
         R"({"model": "m", "messages": [
             {"role": "user", "content": "weather?"},
             {"role": "assistant", "content": [{"type": "text", "text": "Checking."},
                 {"type": "tool_use", "id": "toolu_1", "name": "get", "input": {"city": "Paris"}},
                 {"type": "tool_use", "id": "toolu_2", "name": "get", "input": {"city": "Oslo"}}]},
             {"role": "user", "content": [{"type": "text", "text": "and now?"},
                 {"type": "tool_result", "tool_use_id": "toolu_1", "content": "sunny", "is_error": false},
                 {"type": "tool_result", "tool_use_id": "toolu_2", "content": [{"type": "text", "text": "rain"}]}]}]})",
         R"({"model": "m", "stream": false, "messages": [
             {"role": "user", "content": "weather?"},
             {"role": "assistant", "content": "Checking.", "tool_calls": [
                 {"id": "toolu_1", "type": "function", "function": {"name": "get", "arguments": "{\"city\":\"Paris\"}"}},
                 {"id": "toolu_2", "type": "function", "function": {"name": "get", "arguments": "{\"city\":\"Oslo\"}"}}]},
             {"role": "tool", "tool_call_id": "toolu_1", "content": "sunny"},
             {"role": "tool", "tool_call_id": "toolu_2", "content": "rain"},
             {"role": "user", "content": "and now?"}]})",
         {}},
        {"only tool results",
         R"({"model": "m", "messages": [{"role": "user", "content": [
             {"type": "tool_result", "tool_use_id": "a", "content": {"temp": 20}},
             {"type": "tool_result", "tool_use_id": "b"}]}]})",
         R"({"model": "m", "stream": false, "messages": [
             {"role": "tool", "tool_call_id": "a", "content": "{\"temp\":20}"},
             {"role": "tool", "tool_call_id": "b", "content": ""}]})",
         {}},
        {"tool_result contents",
         R"({"model": "m", "messages": [{"role": "user", "content": [
             {"type": "tool_result", "tool_use_id": "a", "content": [{"type": "text", "text": "1"},
                 {"type": "image"}, "x", {"type": "text", "text": "2"}]},
             {"type": "tool_result", "tool_use_id": "b", "content": 5}]}]})",
         R"({"model": "m", "stream": false, "messages": [
             {"role": "tool", "tool_call_id": "a", "content": "1\n2"},
             {"role": "tool", "tool_call_id": "b", "content": ""}]})",
         {"Ignored unsupported block type in tool_result.content: image",
          "Ignored non-object block in tool_result.content", "Ignored unsupported type for tool_result.content"}},
        {"blocks in the wrong role",
         R"({"model": "m", "messages": [
             {"role": "user", "content": [{"type": "tool_use", "name": "f"}, {"type": "text", "text": "q"}]},
             {"role": "assistant", "content": [{"type": "tool_result", "tool_use_id": "a"}]}]})",
         R"({"model": "m", "stream": false, "messages": [
             {"role": "user", "content": "q"}, {"role": "assistant", "content": ""}]})",
         {"Ignored tool_use block outside assistant role", "Ignored tool_result block outside user role"}},
        {"incomplete tool blocks",
         R"({"model": "m", "messages": [
             {"role": "assistant", "content": [{"type": "tool_use", "id": "x"}]},
             {"role": "user", "content": [{"type": "tool_result"}]}]})",
         R"({"model": "m", "stream": false, "messages": [{"role": "assistant", "content": ""}]})",
         {"Ignored tool_use block missing name", "Ignored tool_result block missing tool_use_id"}},
        {"roles",
         R"({"model": "m", "messages": [{"role": "tool", "content": "t"}, {"content": "no role"},
             {"role": "system", "content": "s"}, 3]})",
         R"({"model": "m", "stream": false, "messages": [
             {"role": "user", "content": "t"}, {"role": "user", "content": "no role"}]})",
         {"Unsupported role 'tool' mapped to 'user'", "Ignored 'system' role in messages; use top-level system field",
          "Ignored non-object item in 'messages'"}},
        {"odd content",
         R"({"model": "m", "messages": [{"role": "user", "content": null}, {"role": "user"},
             {"role": "user", "content": [{"text": "no type"}, 1, {"type": "text", "text": 2}]}]})",
         R"({"model": "m", "stream": false, "messages": []})",
         {"Ignored message content with unsupported type", "Ignored unsupported message content block type: ",
          "Ignored non-object message content block", "Ignored unsupported message content block type: text"}},
    };
    for (const auto& c : cases) expect_converts(c);
}

// An absent id and an absent input are filled in without a warning. An input that is not an object
// is wrapped, and that is the one thing reported.
TEST(AnthropicRequest, ToolUseWithoutIdOrObjectInputGetsOne) {
    ConversionWarnings warnings;
    const json chat = nimbo::anthropic_to_chat_request(
        nullptr, json::parse(R"({"model": "m", "messages": [{"role": "assistant", "content": [
            {"type": "tool_use", "name": "f", "input": 5}, {"type": "tool_use", "name": "g"}]}]})"),
        warnings);
    const json& calls = chat["messages"][0]["tool_calls"];
    // ASSERT, because indexing a const array past its end is undefined.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(chat["messages"][0]["content"], "");
    // arguments is a string that holds JSON, not a nested object, so the number 5 arrives as text
    // with _value as its key.
    EXPECT_EQ(calls[0]["function"]["arguments"], R"({"_value":5})");
    EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
    // rfind from position 0 can match only at the start, which makes this a prefix test. The two
    // ids must also differ, since a tool result refers to its call by id.
    EXPECT_EQ(calls[0]["id"].get<std::string>().rfind("msg_", 0), 0u);
    EXPECT_NE(calls[0]["id"], calls[1]["id"]);
    EXPECT_EQ(warnings, ConversionWarnings{"tool_use.input was not an object; wrapped as _value"});
}

// The escapes stand in a raw string, so it is json::parse that turns them into real control
// characters before the conversion sees them.
TEST(AnthropicRequest, ControlCharactersInClientValuesAreEscapedAndNoWarningIsLost) {
    ConversionWarnings warnings;
    nimbo::anthropic_to_chat_request(nullptr, json::parse(R"({"model": "m", "metadata": {}, "messages": [
            {"role": "x\r\nX-Injected: 1", "content": "a"},
            {"role": "user", "content": [{"type": "b\u0000\u001b\u007f\t"}]}]})"),
                                     warnings);
    // Each control character is expected as visible text: a carriage return as a backslash and r,
    // byte 0x1b as a backslash and x1b. The plain metadata warning must still follow, so the zero
    // byte has not cut anything short. The extra parentheses keep the commas of the braced list
    // from splitting the macro's arguments.
    EXPECT_EQ(warnings, (ConversionWarnings{"Unsupported role 'x\\r\\nX-Injected: 1' mapped to 'user'",
                                            "Ignored unsupported message content block type: b\\x00\\x1b\\x7f\\t",
                                            "Ignored 'metadata' field"}));
    // What the route sends as one header value.
    const std::string header = nimbo::join_strings(warnings, " | ");
    // A line break would end a header value, so no control character may remain. The cast matters
    // where char is signed: bytes from 0x80 up would be negative there and count as below 0x20.
    for (const char c : header) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
}

// A mismatch in these members is an error for the caller instead of a warning. Null is a mismatch
// too: a tool_choice type of null throws, while an absent one means auto. Likewise role 1 throws,
// while an absent role means user.
TEST(AnthropicRequest, TextMembersOfAnotherTypeThrow) {
    const char* bodies[] = {
        R"({"model": 5, "messages": []})",
        R"({"model": "m", "messages": [], "stream": "yes"})",
        R"({"model": "m", "messages": [{"role": 1, "content": "x"}]})",
        R"({"model": "m", "messages": [{"role": "user", "content": [{"type": 1}]}]})",
        R"({"model": "m", "messages": [], "tool_choice": {"type": null}})",
    };
    for (const char* body : bodies) {
        ConversionWarnings warnings;
        EXPECT_THROW(nimbo::anthropic_to_chat_request(nullptr, json::parse(body), warnings), json::type_error) << body;
    }
}

TEST(AnthropicRequest, ModelNameIsResolved) {
    // Declared before ctx, which keeps a pointer to it, so that it is destroyed after ctx.
    Catalog catalog;
    catalog.names = {"m"};
    nimbo::ServerContext ctx;
    ctx.model_manager = &catalog;
    // m:latest is neither a name nor an alias in the catalog, so the conversion itself must drop
    // the suffix to reach m. fast goes through the alias, and the unknown name other is passed on
    // unchanged instead of being refused.
    const std::pair<const char*, const char*> cases[] = {{"m:latest", "m"}, {"fast", "m"}, {"other", "other"}};
    for (const auto& [requested, resolved] : cases) {
        ConversionWarnings warnings;
        const json chat =
            nimbo::anthropic_to_chat_request(&ctx, json{{"model", requested}, {"messages", json::array()}}, warnings);
        EXPECT_EQ(chat["model"], resolved) << requested;
    }
}
