// The Ollama chat conversions each way, as pure functions of their JSON.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/routes/ollama/chat_conversion.h"

using nlohmann::json;

namespace {

// Goes through the parser so that null, floats and nested members have the types they would have
// in a real request body.
json to_openai(const char* body) { return nimbo::ollama_chat_to_openai(nullptr, json::parse(body)); }

}  // namespace

// Each case runs a message list through the whole request conversion and compares the "messages"
// it gives. Comparing parsed JSON ignores the order of members in an object but not the order of
// messages or of content parts.
TEST(OllamaChatConversion, MessagesBecomeOpenAiMessages) {
    const struct {
        const char* messages;
        const char* expected;
    } cases[] = {
        // No role is a user message; no content is "".
        {R"([{}])", R"([{"role": "user", "content": ""}])"},
        // Images become image_url parts after the text, each with the PNG prefix.
        {R"([{"role": "user", "content": "what?", "images": ["AAA", "BBB"]}])",
         R"([{"role": "user", "content": [{"type": "text", "text": "what?"},
              {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}},
              {"type": "image_url", "image_url": {"url": "data:image/png;base64,BBB"}}]}])"},
        {R"([{"role": "user", "content": "", "images": ["AAA"]}])",
         R"([{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}]}])"},
        {R"([{"role": "user", "content": "hi", "images": []}])", R"([{"role": "user", "content": "hi"}])"},
        // Tool calls get a type and text arguments; a tool result names the latest call of its tool.
        {R"([{"role": "assistant", "tool_calls": [
               {"id": "a", "function": {"name": "f", "arguments": {"x": 1}}},
               {"id": "b", "type": "custom", "function": {"name": "f", "arguments": "{}"}}]},
             {"role": "tool", "tool_name": "f", "content": "r", "thinking": "dropped"},
             {"role": "tool", "tool_name": "g", "content": "r"},
             {"role": "tool", "tool_name": "f", "tool_call_id": "own", "content": "r"}])",
         R"([{"role": "assistant", "content": "", "tool_calls": [
               {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\":1}"}},
               {"id": "b", "type": "custom", "function": {"name": "f", "arguments": "{}"}}]},
             {"role": "tool", "content": "r", "tool_call_id": "b"},
             {"role": "tool", "content": "r"},
             {"role": "tool", "content": "r", "tool_call_id": "own"}])"},
    };
    for (const auto& c : cases) {
        const json body = {{"model", "m"}, {"messages", json::parse(c.messages)}};
        // In the tool case both calls are of "f", so the result that names "f" takes the later id,
        // "b"; "g" was never called and its result gets no id; an id the client sent, "own", is
        // kept. Arguments given as an object are written out as text, {"x": 1} becoming
        // "{\"x\":1}", while arguments that are text already are left alone.
        EXPECT_EQ(nimbo::ollama_chat_to_openai(nullptr, body)["messages"], json::parse(c.expected)) << c.messages;
    }
}

TEST(OllamaChatConversion, OptionsFormatThinkAndStream) {
    // temperature is given twice and the top level wins, 0.2 over the 0.9 in "options".
    // num_predict turns into max_tokens, and think is carried over with its value as it is.
    const json out = to_openai(R"({"model": "m", "temperature": 0.2, "tools": [{"type": "function"}],
        "options": {"temperature": 0.9, "num_predict": 16, "num_ctx": 8192, "top_k": 5},
        "format": "json", "think": "high"})");
    // The whole request is compared, so num_ctx and top_k must not appear in it, and "stream" must
    // be there as false although the client did not send it.
    EXPECT_EQ(out, json::parse(R"({"model": "m", "temperature": 0.2, "max_tokens": 16,
        "tools": [{"type": "function"}], "response_format": {"type": "json_object"},
        "enable_thinking": "high", "stream": false})"));
    // The word is matched by its exact case; another spelling is dropped without an error, as the
    // empty text below is.
    EXPECT_FALSE(to_openai(R"({"model": "m", "format": "JSON"})").contains("response_format"));
    // A format that is an object is taken as a schema and wrapped under the fixed name "format".
    EXPECT_EQ(
        to_openai(R"({"model": "m", "format": {"type": "object"}})")["response_format"],
        json::parse(R"({"type": "json_schema", "json_schema": {"name": "format", "schema": {"type": "object"}}})"));
    EXPECT_FALSE(to_openai(R"({"model": "m", "format": ""})").contains("response_format"));
    // false must be passed on and not treated as absent, or thinking could not be switched off.
    EXPECT_EQ(to_openai(R"({"model": "m", "think": false})")["enable_thinking"], false);
    // A missing list stays missing; it is not turned into an empty one.
    EXPECT_FALSE(to_openai(R"({"model": "m"})").contains("messages"));
}

TEST(OllamaChatConversion, MalformedMessagesThrowTheTypeError) {
    // In turn a message that is no object, a content that is a number and an image that is no
    // text. The library's exception comes through the conversion, so a caller has to be ready to
    // catch it.
    for (const char* messages : {R"([1])", R"([{"content": 5}])", R"([{"role": "user", "images": [1]}])"}) {
        const json body = {{"model", "m"}, {"messages", json::parse(messages)}};
        EXPECT_THROW(nimbo::ollama_chat_to_openai(nullptr, body), json::type_error) << messages;
    }
}

TEST(OllamaChatConversion, AnswersCarryMessageReasonCountsAndDurations) {
    // Each row pairs a backend answer with the full Ollama answer, so a member too many fails as
    // surely as one missing. With "usage" the answer carries both counts and all four durations,
    // at 0 where nothing gives them; with timings alone it carries just what they supply, so a
    // prompt_ms without predicted_ms leaves eval_duration out.
    const struct {
        const char* answer;
        const char* expected;
    } cases[] = {
        {R"({"choices": [{"message": {"role": "assistant", "content": "hi", "reasoning_content": "hm"},
             "finish_reason": "length"}], "usage": {"prompt_tokens": 3, "completion_tokens": 4}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "length",
             "message": {"role": "assistant", "content": "hi", "thinking": "hm"},
             "prompt_eval_count": 3, "eval_count": 4, "total_duration": 0, "load_duration": 0,
             "prompt_eval_duration": 0, "eval_duration": 0})"},
        // llama.cpp's timings give the durations, milliseconds as nanoseconds; the counts stay the
        // usage's, which a cached prompt does not make smaller.
        {R"({"choices": [{"message": {"content": null, "tool_calls": [
               {"function": {"name": "f", "arguments": "{\"a\": 1}"}}, {"function": {"name": "g", "arguments": "{x"}}]},
             "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 3, "completion_tokens": 4},
             "timings": {"prompt_n": 7, "predicted_n": 8, "prompt_ms": 1.5, "predicted_ms": 2.25}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "tool_calls",
             "message": {"role": "assistant", "content": "", "tool_calls": [
               {"function": {"name": "f", "arguments": {"a": 1}}}, {"function": {"name": "g", "arguments": {}}}]},
             "prompt_eval_count": 3, "eval_count": 4, "total_duration": 0, "load_duration": 0,
             "prompt_eval_duration": 1500000, "eval_duration": 2250000})"},
        // Without usage the timings count.
        {R"({"choices": [{"message": {"content": "x"}, "finish_reason": "stop"}],
             "timings": {"prompt_n": 7, "predicted_n": 8, "prompt_ms": 1}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop",
             "message": {"role": "assistant", "content": "x"}, "prompt_eval_count": 7, "eval_count": 8,
             "prompt_eval_duration": 1000000})"},
        // A count or a duration beyond what its member holds is clamped to it, never narrowed unchecked.
        {R"({"choices": [{"message": {"content": "x"}}],
             "usage": {"prompt_tokens": 1e30, "completion_tokens": 18446744073709551615},
             "timings": {"prompt_ms": 1e300, "predicted_ms": -1e300}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop",
             "message": {"role": "assistant", "content": "x"}, "prompt_eval_count": 2147483647,
             "eval_count": 2147483647, "total_duration": 0, "load_duration": 0,
             "prompt_eval_duration": 9223372036854775807, "eval_duration": -9223372036854775808})"},
        {R"({"choices": [{"message": {"content": "x"}}], "usage": {"prompt_tokens": 12.9, "completion_tokens": true},
             "timings": {"prompt_n": 1e30}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop",
             "message": {"role": "assistant", "content": "x"}, "prompt_eval_count": 12, "eval_count": 1,
             "total_duration": 0, "load_duration": 0, "prompt_eval_duration": 0, "eval_duration": 0})"},
        {R"({"choices": [{"message": {"content": "x"}}], "timings": {"prompt_n": 4294967296.5, "predicted_n": "9"}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop",
             "message": {"role": "assistant", "content": "x"}, "prompt_eval_count": 2147483647})"},
        {R"({"choices": [{"message": {"content": "x"}}]})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop",
             "message": {"role": "assistant", "content": "x"}})"},
        {R"({})", R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true})"},
    };
    // Milliseconds are multiplied by 1,000,000: 1.5 gives 1500000 and 2.25 gives 2250000. Counts
    // are held to 32 bits and durations to 64, so 1e30 tokens become 2147483647 and -1e300 ms the
    // lowest 64-bit value. A fraction is cut off, 12.9 to 12, true counts as 1, and the text "9"
    // gives no count at all.
    for (const auto& c : cases) {
        // Tool arguments go back from text to an object, and text that does not parse, "{x",
        // becomes {}. A choice without a finish reason is reported as "stop", while an answer
        // without choices gets neither a reason nor a message.
        EXPECT_EQ(nimbo::openai_to_ollama_chat(json::parse(c.answer), "m"), json::parse(c.expected)) << c.answer;
    }
}

TEST(OllamaChatConversion, StreamLinesAndTheFinalLine) {
    // A chunk's finish reason decides "done": null leaves it false, "length" sets it and is copied
    // to done_reason. A chunk with an empty choices list gives a line without a message, and its
    // usage is not copied.
    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {R"({"choices": [{"delta": {"content": "he", "reasoning_content": "r"}, "finish_reason": null}]})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": false,
             "message": {"role": "assistant", "content": "he", "thinking": "r"}})"},
        {R"({"choices": [{"delta": {}, "finish_reason": "length"}]})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "length",
             "message": {"role": "assistant", "content": ""}})"},
        {R"({"choices": [], "usage": {"prompt_tokens": 1}})",
         R"({"model": "m", "created_at": "2024-01-01T00:00:00Z", "done": false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nimbo::openai_chunk_to_ollama_chat_line(json::parse(c.chunk), "m"), json::parse(c.expected))
            << c.chunk;
    }
    // The arguments are the prompt's count and then the answer's: 5 lands in prompt_eval_count and
    // 9 in eval_count. Durations are 0 and the reason is "stop" unless the caller changes them.
    EXPECT_EQ(nimbo::ollama_chat_final_line("m", 5, 9), json::parse(R"({"model": "m",
        "created_at": "2024-01-01T00:00:00Z", "message": {"role": "assistant", "content": ""}, "done": true,
        "done_reason": "stop", "prompt_eval_count": 5, "eval_count": 9, "total_duration": 0, "load_duration": 0,
        "prompt_eval_duration": 0, "eval_duration": 0})"));
}

TEST(OllamaChatConversion, ToolCallsThatAreNoArrayComeBackUnchanged) {
    // Both directions hand back a value that is not a list, so a malformed member does not make
    // the conversion throw.
    EXPECT_EQ(nimbo::ollama_tool_calls_to_openai(json("x")), json("x"));
    EXPECT_EQ(nimbo::openai_tool_calls_to_ollama(json::object()), json::object());
    // The same holds inside a list: an element that is no object, or whose "function" is none, is
    // kept as it is and gets no "type" added.
    EXPECT_EQ(nimbo::ollama_tool_calls_to_openai(json::parse(R"([1, {"function": 2}])")),
              json::parse(R"([1, {"function": 2}])"));
}
