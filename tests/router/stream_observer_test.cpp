#include "server/router/stream_observer.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nimbo::LiveStreams;
using nimbo::LiveStreamTracker;
using nimbo::StreamObserver;
using nimbo::StreamTee;
using nimbo::TextStreamKind;
using nlohmann::json;

namespace {

json chat_delta(const json& delta) { return {{"object", "chat.completion.chunk"}, {"choices", {{{"delta", delta}}}}}; }

std::uint64_t active_streams(const LiveStreams& table) { return table.rate_at(nimbo::steady_now_ns()).active_requests; }

TEST(StreamObserver, OnlyDataLinesWithASpaceCountAndOnlyTheEndMarkerIsSkipped) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    const std::string lines[] = {
        "data:" + chat_delta({{"content", "no space"}}).dump(),
        ": keep-alive",
        "event: message",
        "",
        "data: [DONE]",
        "data: {not json",
        "data: " + chat_delta({{"content", "said [DONE] aloud"}}).dump(),
    };
    for (const std::string& line : lines) observer.handle_line(line);
    EXPECT_EQ(observer.output(), "said [DONE] aloud");
    EXPECT_EQ(active_streams(table), 1);
}

TEST(StreamObserver, LinesAreSplitAcrossWritesAndEveryTerminator) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Completion, {}, tracker);
    const json a = {{"object", "text_completion"}, {"choices", {{{"text", "a"}}}}};
    const json b = {{"object", "text_completion"}, {"choices", {{{"text", "b"}}}}};
    const json c = {{"object", "text_completion"}, {"choices", {{{"text", "c"}}}}};
    const std::string text = "data: " + a.dump() + "\r\ndata: " + b.dump() + "\rdata: " + c.dump() + "\r";
    const std::size_t cut = text.size() / 2;
    observer.feed(text.data(), cut);
    observer.feed(text.data() + cut, text.size() - cut);
    // The final CR waits: it may be the first half of CR LF.
    EXPECT_EQ(observer.output(), "ab");
    observer.feed("\n", 1);
    EXPECT_EQ(observer.output(), "abc");
}

TEST(StreamObserver, ChatReasoningAndToolCallsAreJoinedByIndex) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    const json deltas[] = {
        {{"reasoning_content", "think"}, {"thinking", "ignored"}},
        {{"content", "answer"}},
        {{"tool_calls", {{{"index", 1}, {"id", "b1"}, {"function", {{"name", "second"}, {"arguments", "{}"}}}}}}},
        {{"tool_calls", {{{"id", "a1"}, {"function", {{"name", "fir"}, {"arguments", "{\"x\""}}}}}}},
        {{"tool_calls", {{{"index", 0}, {"id", "a2"}, {"function", {{"name", "st"}, {"arguments", ":1}"}}}}}}},
    };
    for (const json& delta : deltas) observer.handle_line("data: " + chat_delta(delta).dump());
    EXPECT_EQ(observer.span_output(), "<think>\nthink\n</think>\nanswer");
    const auto calls = observer.tool_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "a2");
    EXPECT_EQ(calls[0].name, "first");
    EXPECT_EQ(calls[0].arguments, "{\"x\":1}");
    EXPECT_EQ(calls[1].name, "second");
}

TEST(StreamObserver, HiddenOutputsStillCountForTheLiveRate) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {.hide_outputs = true, .hide_thinking = true}, tracker);
    observer.handle_line("data: " + chat_delta({{"content", "secret"}, {"reasoning_content", "hidden"}}).dump());
    observer.handle_line(
        "data: " +
        chat_delta({{"tool_calls", {{{"index", 0}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}).dump());
    EXPECT_EQ(observer.span_output(), "");
    EXPECT_TRUE(observer.tool_calls().empty());
    EXPECT_EQ(active_streams(table), 1);
}

TEST(StreamObserver, ResponsesStreamsKeepTheTextOfEachEventStyle) {
    const struct {
        json chunk;
        std::string text;
    } cases[] = {
        {{{"choices", {{{"delta", {{"content", "hi"}}}}}}}, "hi"},
        {{{"response", "ollama"}}, "ollama"},
        {{{"type", "response.output_text.delta"}, {"delta", "resp"}}, "resp"},
        {{{"type", "response.reasoning.delta"}, {"delta", "no"}}, ""},
        {{{"delta", {{"text", "t"}}}}, "t"},
        {{{"choices", json::array()}}, ""},
        {json::array(), ""},
    };
    for (const auto& c : cases) {
        LiveStreams table;
        LiveStreamTracker tracker(table);
        StreamObserver observer(TextStreamKind::Responses, {}, tracker);
        observer.handle_line("data: " + c.chunk.dump());
        EXPECT_EQ(observer.output(), c.text) << c.chunk.dump();
    }
}

TEST(StreamObserver, TeeWritesToTheClientFirstAndReportsItsResult) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    auto observer =
        std::make_shared<StreamObserver>(TextStreamKind::Responses, nimbo::StreamObserverSettings{}, tracker);
    httplib::DataSink client;
    std::string received;
    std::string observed_before;
    bool done = false;
    client.write = [&](const char* data, size_t size) {
        observed_before = observer->output();
        received.append(data, size);
        return false;
    };
    client.done = [&] { done = true; };
    StreamTee tee(client, observer);
    const std::string event = "data: " + json{{"type", "response.output_text.delta"}, {"delta", "hey"}}.dump() + "\n\n";
    EXPECT_FALSE(tee.sink().write(event.data(), event.size()));
    EXPECT_TRUE(tee.sink().is_writable());
    tee.sink().done();
    EXPECT_EQ(received, event);
    EXPECT_EQ(observed_before, "");
    EXPECT_EQ(observer->output(), "hey");
    EXPECT_TRUE(done);

    // A client without a write function: the relay sees false, the observer still parses.
    httplib::DataSink mute;
    StreamTee muted(mute, observer);
    EXPECT_FALSE(muted.sink().write(event.data(), event.size()));
    EXPECT_EQ(observer->output(), "heyhey");
}

// Events are parsed with the members nobody reads left out; what the observer
// reads, and what it refuses, must be what the parser makes of the whole text.
TEST(StreamObserver, EveryEventIsReadAsTheJsonParserReadsIt) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const struct {
        const char* name;
        std::string payload;
        std::string output;
        bool counted = true;  // for the live rate, which reads every choice
    } cases[] = {
        {"plain", R"({"choices":[{"index":0,"delta":{"content":"hi"}}],"object":"chat.completion.chunk","created":1})",
         "hi"},
        {"white space", " {\r\n\"choices\" :\t[ { \"delta\" : { \"content\" : \"sp\" } } ] } ", "sp"},
        {"escapes", R"({"choices":[{"delta":{"content":"a\nb \u00e9 \"q\""}}]})", "a\nb \xC3\xA9 \"q\""},
        {"UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F\"}}]}",
         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F"},
        {"unread members of every kind",
         R"({"id":"x","n":-1.5e+3,"m":0.25E-2,"a":[true,false,null,{"b":[]},"s"],"choices":[{"finish_reason":null,)"
         R"("logprobs":{"content":[{"token":"hidden"}]},"delta":{"role":"assistant","content":"ok"}}]})",
         "ok"},
        {"an unread member nested deeper than the reader goes",
         R"({"a":)" + deep + R"(,"choices":[{"delta":{"content":"deep"}}]})", "deep"},
        {"the last of a repeated member",
         R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})", "last"},
        {"a first choice that is no object", R"({"choices":["x",{"delta":{"content":"second"}}]})", "", true},
        {"a content that is no string", R"({"choices":[{"delta":{"content":7}}]})", "", false},
        {"a lone continuation byte", "{\"choices\":[{\"delta\":{\"content\":\"\x80\"}}]}", "", false},
        {"an overlong encoding", "{\"choices\":[{\"delta\":{\"content\":\"\xC0\xAF\"}}]}", "", false},
        {"an encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", "", false},
        {"a code point above U+10FFFF", "{\"choices\":[{\"delta\":{\"content\":\"\xF4\x90\x80\x80\"}}]}", "", false},
        {"a truncated sequence", "{\"choices\":[{\"delta\":{\"content\":\"\xE4\xB8\"}}]}", "", false},
        {"a raw tab in a string", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", "", false},
        {"text after the value", R"({"choices":[{"delta":{"content":"x"}}]} x)", "", false},
        {"a trailing comma", R"({"choices":[{"delta":{"content":"x"}},]})", "", false},
        {"a number with a leading zero", R"({"n":01,"choices":[{"delta":{"content":"x"}}]})", "", false},
        {"a number without digits after its point", R"({"n":1.,"choices":[{"delta":{"content":"x"}}]})", "", false},
        {"a misspelt literal", R"({"n":tru,"choices":[{"delta":{"content":"x"}}]})", "", false},
        {"an unclosed object", R"({"choices":[{"delta":{"content":"x"}}])", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveStreams table;
        LiveStreamTracker tracker(table);
        StreamObserver observer(TextStreamKind::Chat, {}, tracker);
        // Only a chat chunk counts for the live rate.
        std::string payload = c.payload;
        payload.insert(payload.find('{') + 1, R"("object":"chat.completion.chunk",)");
        observer.handle_line("data: " + payload);
        EXPECT_EQ(observer.output(), c.output);
        EXPECT_EQ(active_streams(table), c.counted ? 1u : 0u);
    }
}

TEST(StreamObserver, ToolCallIndexesOfEveryNumberFormAreReadAsTheParserReadsThem) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    for (const char* index : {"2", "1.9", "12345678901234567890", "-1", "true"}) {
        observer.handle_line(std::string(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)") + index +
                             R"(,"function":{"name":")" + index + R"("}}]}}]})");
    }
    // A fraction is cut off, a count beyond int32 clamped, and what is no number counts as 0.
    std::vector<std::string> names;
    for (const auto& call : observer.tool_calls()) names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"-1", "true", "1.9", "2", "12345678901234567890"}));
}

}  // namespace
