#include "server/stream_observer.h"

#include <gtest/gtest.h>

#include <httplib.h>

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

}  // namespace
