/*
 * Feeds chat, completion and responses event streams to a StreamObserver and checks the text,
 * reasoning and tool calls it gathers, and whether the stream is counted in the LiveStreams table.
 * The usual setup is a table, a tracker built on it and an observer built on the tracker, which
 * then gets whole lines through handle_line or raw bytes through feed. The tee tests put a
 * StreamTee in front of a client sink, so that one write reaches both the client and the observer.
 * The last test relays scripted streams of a child server twice, straight into the tee and through
 * a sink in front of it, and compares the two runs field by field.
 */
#include "server/router/stream_observer.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/stream_script.h"

using nimbo::LiveStreams;
using nimbo::LiveStreamTracker;
using nimbo::StreamObserver;
using nimbo::StreamTee;
using nimbo::TextStreamKind;
using nlohmann::json;

namespace {

// The extra pair of braces around the delta makes "choices" an array holding one object; with one
// pair fewer it would be a plain object. The finished chunk reads
// {"choices":[{"delta":...}],"object":"chat.completion.chunk"}, with the names sorted, as
// nlohmann's default object type keeps them.
json chat_delta(const json& delta) { return {{"object", "chat.completion.chunk"}, {"choices", {{{"delta", delta}}}}}; }

// The rate is asked for at the present steady-clock time, so a test calls this while its tracker
// is still in scope and soon after the lines were handled.
std::uint64_t active_streams(const LiveStreams& table) { return table.rate_at(nimbo::steady_now_ns()).active_requests; }

// A line of the data field counts with or without the one space after its
// colon, as the event-stream format reads it; no other line does.
TEST(StreamObserver, DataLinesWithOrWithoutTheirSpaceCountAndOnlyTheEndMarkerIsSkipped) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    // Lines come without their terminators, as handle_line takes them. The bare "data" has no
    // colon and "{not json" does not parse, so both add nothing. After "data:" one space is taken
    // off; the second space of the "two spaces" line is then JSON white space in front of the
    // value. The end marker counts only as the whole payload, so "said [DONE] aloud" stays text.
    const std::string lines[] = {
        "data:" + chat_delta({{"content", "no space, "}}).dump(),
        ": keep-alive",
        "event: message",
        "",
        "data",
        "data: [DONE]",
        "data:[DONE]",
        "data: {not json",
        "datum: " + chat_delta({{"content", "another field"}}).dump(),
        "data:  " + chat_delta({{"content", "two spaces, "}}).dump(),
        "data: " + chat_delta({{"content", "said [DONE] aloud"}}).dump(),
    };
    for (const std::string& line : lines) observer.handle_line(line);
    EXPECT_EQ(observer.output(), "no space, two spaces, said [DONE] aloud");
    // Three lines brought text, yet the table shows one request: the count is per stream, not per
    // event.
    EXPECT_EQ(active_streams(table), 1);
}

TEST(StreamObserver, LinesAreSplitAcrossWritesAndEveryTerminator) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Completion, {}, tracker);
    const json a = {{"object", "text_completion"}, {"choices", {{{"text", "a"}}}}};
    const json b = {{"object", "text_completion"}, {"choices", {{{"text", "b"}}}}};
    const json c = {{"object", "text_completion"}, {"choices", {{{"text", "c"}}}}};
    // The three lines end in CR LF, a lone CR and a lone CR, which covers both a two-byte
    // terminator and a one-byte one in the middle of the text.
    const std::string text = "data: " + a.dump() + "\r\ndata: " + b.dump() + "\rdata: " + c.dump() + "\r";
    // Each line is 59 bytes, so the text has 59+2+59+1+59+1 = 181 and the cut is at 90. The second
    // line starts at 61, so the first write ends 29 bytes into it and the observer must keep that
    // part until the next feed.
    const std::size_t cut = text.size() / 2;
    observer.feed(text.data(), cut);
    observer.feed(text.data() + cut, text.size() - cut);
    // The final CR waits: it may be the first half of CR LF.
    EXPECT_EQ(observer.output(), "ab");
    // This LF completes the pair begun by the CR of the write before, so the third line is handled
    // now and "c" joins the output.
    observer.feed("\n", 1);
    EXPECT_EQ(observer.output(), "abc");
}

TEST(StreamObserver, ChatReasoningAndToolCallsAreJoinedByIndex) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    // The first delta carries two reasoning fields, of which "reasoning_content" is the one kept.
    // Call 1 arrives before call 0, and the fourth delta has no index at all, which counts as 0,
    // so the fifth delta continues it.
    const json deltas[] = {
        {{"reasoning_content", "think"}, {"thinking", "ignored"}},
        {{"content", "answer"}},
        {{"tool_calls", {{{"index", 1}, {"id", "b1"}, {"function", {{"name", "second"}, {"arguments", "{}"}}}}}}},
        {{"tool_calls", {{{"id", "a1"}, {"function", {{"name", "fir"}, {"arguments", "{\"x\""}}}}}}},
        {{"tool_calls", {{{"index", 0}, {"id", "a2"}, {"function", {{"name", "st"}, {"arguments", ":1}"}}}}}}},
    };
    for (const json& delta : deltas) observer.handle_line("data: " + chat_delta(delta).dump());
    // The reasoning comes first, wrapped in think tags on lines of their own, and the answer
    // follows after a line break.
    EXPECT_EQ(observer.span_output(), "<think>\nthink\n</think>\nanswer");
    const auto calls = observer.tool_calls();
    ASSERT_EQ(calls.size(), 2u);
    // For one index a later id replaces the earlier one (a1, then a2), while names and arguments
    // are appended: "fir" + "st", and {"x" + :1}. The calls come out ordered by index, not by
    // arrival.
    EXPECT_EQ(calls[0].id, "a2");
    EXPECT_EQ(calls[0].name, "first");
    EXPECT_EQ(calls[0].arguments, "{\"x\":1}");
    EXPECT_EQ(calls[1].name, "second");
}

TEST(StreamObserver, HiddenOutputsStillCountForTheLiveRate) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    // With both settings on, text, reasoning and tool calls are all withheld from the accessors
    // below. The live count must not depend on that, or hidden streams would be missing from the
    // rate.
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
    // Each row is one event and the text it must yield. Text is taken from a choice's delta, from
    // a "response" string, from an output_text delta event and from the "text" of a delta object.
    // A reasoning delta event gives no output text, and neither does an empty choices list or a
    // payload that is an array instead of an object.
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
    // A new observer for each row keeps the text of one event from being appended to that of the
    // row before. The chunk is streamed into the assertion to tell which row failed.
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
    // The tee takes the observer as a shared_ptr, and the test keeps its own copy to read the
    // output, also from within the client's write.
    auto observer =
        std::make_shared<StreamObserver>(TextStreamKind::Responses, nimbo::StreamObserverSettings{}, tracker);
    httplib::DataSink client;
    std::string received;
    std::string observed_before;
    bool done = false;
    // The snapshot is taken inside the client's write, so it is empty only if the tee calls the
    // client before the observer. Returning false lets the test see that the client's result comes
    // back through the tee and that the observer gets the bytes even then.
    client.write = [&](const char* data, size_t size) {
        observed_before = observer->output();
        received.append(data, size);
        return false;
    };
    client.done = [&] { done = true; };
    StreamTee tee(client, observer);
    const std::string event = "data: " + json{{"type", "response.output_text.delta"}, {"delta", "hey"}}.dump() + "\n\n";
    EXPECT_FALSE(tee.sink().write(event.data(), event.size()));
    // The client's is_writable was never set here, and the tee still answers true.
    EXPECT_TRUE(tee.sink().is_writable());
    tee.sink().done();
    EXPECT_EQ(received, event);
    EXPECT_EQ(observed_before, "");
    EXPECT_EQ(observer->output(), "hey");
    EXPECT_TRUE(done);

    // A client without a write function: the relay sees false, the observer still parses.
    httplib::DataSink mute;
    StreamTee muted(mute, observer);
    // The observer is the one used above, so the same event adds a second "hey" to the first.
    EXPECT_FALSE(muted.sink().write(event.data(), event.size()));
    EXPECT_EQ(observer->output(), "heyhey");
}

// Events are parsed with the members nobody reads left out; what the observer
// reads, and what it refuses, must be what the parser makes of the whole text.
TEST(StreamObserver, EveryEventIsReadAsTheJsonParserReadsIt) {
    // Forty opening and forty closing brackets make a valid array, forty levels deep, for a member
    // the observer does not read.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // A payload the parser refuses must leave no text and no count, even when a complete "content"
    // stands before the faulty place, as in the row with text after the value. The output comes
    // from the first choice only: with ["x", {...}] it stays empty, while the second choice still
    // makes the stream count. A content of 7 is valid JSON but no text, so it gives neither.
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
        // The member goes in right after the first brace, which in every row is that of the
        // top-level object, past any leading white space. Its trailing comma is valid because a
        // member follows in each row. The "plain" row then has "object" twice with the same value,
        // which changes nothing.
        payload.insert(payload.find('{') + 1, R"("object":"chat.completion.chunk",)");
        // The white space row has a raw CR LF inside its payload. handle_line takes it as one
        // line; feed would split it there.
        observer.handle_line("data: " + payload);
        EXPECT_EQ(observer.output(), c.output);
        EXPECT_EQ(active_streams(table), c.counted ? 1u : 0u);
    }
}

TEST(StreamObserver, ToolCallIndexesOfEveryNumberFormAreReadAsTheParserReadsThem) {
    LiveStreams table;
    LiveStreamTracker tracker(table);
    StreamObserver observer(TextStreamKind::Chat, {}, tracker);
    // Each call is named after the text of its own index, so the order of the names shows the
    // number each was read as: -1, then 0 for true, 1 for 1.9, 2, and 2147483647 for the long one.
    // Two texts read as the same index would fuse into one call: were 1.9 rounded up, the name
    // would be "21.9".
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

namespace {

// What one relayed stream gave the client and the observer.
struct TeeRun {
    std::string bytes;
    int done_calls = 0;
    std::string output;
    std::string reasoning;
    std::vector<nimbo::telemetry::ToolCall> calls;
    std::uint64_t counted = 0;  // streams the live rate counted
    nimbo::StreamingProxy::TelemetryData telemetry;
    // Compared between the runs too, so that a report made twice or left out shows even when its
    // numbers agree.
    int telemetry_calls = 0;
    // The what() of an exception that left the relay; empty when it returned normally.
    std::string thrown;
};

// Relays the scripted stream into a tee of an observer. `direct`: the relay
// writes to the tee itself, which hands it the tee's client and observer;
// else through a sink of its own in front of the tee, which the relay does
// not know: every byte then goes through the tee, as before the relay
// passed the bytes and lines on itself.
TeeRun relay_into_tee(const nimbo::testing::ScriptedBackendChild& child, const json& script, int failing_write,
                      bool direct) {
    // All of these are locals of one run, so two runs of the same script share no text, count or
    // tee state.
    LiveStreams table;
    LiveStreamTracker tracker(table);
    auto observer = std::make_shared<StreamObserver>(TextStreamKind::Chat, nimbo::StreamObserverSettings{}, tracker);
    nimbo::testing::RecordingSink client;
    client.failing_write = failing_write;
    StreamTee tee(client.sink, observer);
    // The three callbacks refer to the tee by reference, so the tee has to outlive the relay call.
    // They pass on results as well as bytes: a failed client write must reach the relay in both
    // modes.
    httplib::DataSink outer;
    outer.write = [&tee](const char* data, size_t size) { return tee.sink().write(data, size); };
    outer.is_writable = [&tee] { return tee.sink().is_writable(); };
    outer.done = [&tee] { tee.sink().done(); };
    TeeRun run;
    // The script travels inside the request body, and the child plays it back as its answer.
    const std::string body = json{{"model", "m1"}, {"stream", true}, {"script", script}}.dump();
    // An exception is kept as text instead of ending the test, since a stalled child makes the
    // relay throw and both modes have to do so alike.
    try {
        // The tee is named in the options in both modes; only the sink differs. The stall limit of
        // one second keeps the hanging case short.
        nimbo::StreamingProxy::forward_sse_stream(child.url("/v1/chat/completions"), body, direct ? tee.sink() : outer,
                                                  {.on_telemetry =
                                                       [&run](const nimbo::StreamingProxy::TelemetryData& data) {
                                                           run.telemetry = data;
                                                           ++run.telemetry_calls;
                                                       },
                                                   .stall_timeout_seconds = 1,
                                                   // A keep-alive goes when the clock says so: left out here.
                                                   .keepalive_interval_ms = 0,
                                                   .tee = &tee.tee()});
    } catch (const std::exception& e) {
        run.thrown = e.what();
    }
    run.bytes = client.bytes;
    run.done_calls = client.done_calls;
    run.output = observer->output();
    run.reasoning = observer->reasoning();
    run.calls = observer->tool_calls();
    // Read while the tracker is still alive, as are the observer's results above.
    run.counted = active_streams(table);
    return run;
}

// The line has no terminator, so each case below can choose CR, LF, CR LF or none.
std::string event(const json& delta) { return "data: " + chat_delta(delta).dump(); }

// Each byte of the text a chunk of its own (a character of several bytes
// stays whole: the script is JSON).
json byte_chunks(const std::string& text) {
    // The vector turns into a JSON array of strings on return. A string holding half a character
    // would make dump() throw when the script is put into the request body.
    std::vector<std::string> chunks;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. For
        // the bytes C3 A9 the first starts a chunk (C3 & C0 = C0) and the second joins it (A9 & C0
        // = 80). The empty check keeps back() from being called on an empty vector when a text
        // starts with such a byte.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !chunks.empty()) {
            chunks.back() += c;
        } else {
            chunks.emplace_back(1, c);
        }
    }
    return chunks;
}

}  // namespace

// The relay hands the tee's client the child's bytes and the observer their
// lines itself; both must get what the tee gave them when it took every byte.
TEST(StreamObserver, ARelayWritingToTheTeeGivesTheClientAndTheObserverWhatTheTeeDid) {
    // One child serves all the cases. Its readiness is asserted first, as each comparison below
    // depends on its answers.
    nimbo::testing::ScriptedBackendChild child;
    ASSERT_TRUE(child.wait_ready());
    // The call is spread over two events: this one brings the id, the name and {"a": while the
    // next brings just 1} under the same index 1. Joined, the arguments are {"a":1}.
    const std::string call = event(
        {{"tool_calls", {{{"index", 1}, {"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":"}}}}}}});
    const std::string call_more = event({{"tool_calls", {{{"index", 1}, {"function", {{"arguments", "1}"}}}}}}});
    const std::string usage = "data: " + json{{"object", "chat.completion.chunk"},
                                              {"choices", json::array()},
                                              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
                                             .dump();
    // The events are separated by CR LF pairs, CR pairs and LF pairs in turn, so one stream covers
    // all three terminators along with reasoning, text, a split call, usage and the end marker.
    const std::string mixed = event({{"reasoning_content", "hm"}}) + "\r\n\r\n" + event({{"content", "A\u00e9"}}) +
                              "\r\r" + call + "\n\n" + call_more + "\n\n" + usage + "\n\ndata: [DONE]\n\n";
    // The order matters, as the checks after the loop pick runs by position. In the cut case the
    // first chunk stops after 40 bytes, which is just behind the H of "Hel", and the end marker is
    // split into "[DO" and "NE]". The error status row puts an "error" member into a chat chunk,
    // so its body could be read as an event as well as an error.
    const struct {
        const char* name;
        json script;
        // Counted from 0, so 1 makes the second write fail; the default -1 matches no write.
        int failing_write = -1;
    } cases[] = {
        {"generated events, usage in the last",
         {{"events", 4}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}}}}},
        {"every byte a chunk of its own", {{"chunks", byte_chunks(mixed)}, {"interval_ms", 1}}},
        {"events cut across chunks",
         {{"chunks",
           {event({{"content", "Hel"}}).substr(0, 40), event({{"content", "Hel"}}).substr(40) + "\n",
            "\n" + event({{"content", "lo"}}) + "\r\n\r\ndata: [DO", "NE]\n\n"}},
          {"interval_ms", 20}}},
        {"the whole stream in one chunk", {{"chunks", {mixed}}}},
        {"an error event from the child, no end marker",
         {{"chunks", {event({{"content", "x"}}) + "\n\n", "data: {\"error\":{\"message\":\"boom\"}}\n\n"}},
          {"interval_ms", 20}}},
        {"an error status whose body looks like an event",
         {{"status", 500},
          {"body", chat_delta({{"content", "E"}}).dump().insert(1, "\"error\":\"bad\",")},
          {"content_type", "application/json"}}},
        {"a last line left without its end",
         {{"chunks", {event({{"content", "a"}}) + "\n\n" + event({{"content", "b"}})}}}},
        {"a last line ended by a lone CR",
         {{"chunks", {event({{"content", "a"}}) + "\r\r" + event({{"content", "b"}}) + "\r"}}}},
        // The second write fails: its events, usage included, come in one chunk well after the first, so
        // that both relays see the same writes however the machine's load joins what arrives.
        {"a client gone mid-stream",
         {{"chunks",
           {event({{"content", "t0"}}) + "\n\n", event({{"content", "t1"}}) + "\n\n" + event({{"content", "t2"}}) +
                                                     "\n\n" + usage + "\n\ndata: [DONE]\n\n"}},
          {"interval_ms", 200}},
         1},
        {"a child that stalls for the watchdog", {{"events", 3}, {"hang", "after_first"}}},
    };
    // Keeps the direct runs in the order of the cases.
    std::vector<TeeRun> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TeeRun before = relay_into_tee(child, c.script, c.failing_write, false);
        // The reference is used up to the end of this round only; the next emplace_back may move
        // the vector's elements.
        const TeeRun& now = runs.emplace_back(relay_into_tee(child, c.script, c.failing_write, true));
        EXPECT_EQ(now.bytes, before.bytes);
        // Two runs that both delivered nothing would agree on everything, so the reference run
        // must have brought bytes.
        EXPECT_FALSE(before.bytes.empty());
        EXPECT_EQ(now.done_calls, before.done_calls);
        EXPECT_EQ(now.output, before.output);
        EXPECT_EQ(now.reasoning, before.reasoning);
        // Asserted rather than expected, because the loop below uses one size to index both
        // vectors.
        ASSERT_EQ(now.calls.size(), before.calls.size());
        for (size_t i = 0; i < now.calls.size(); ++i) {
            EXPECT_EQ(now.calls[i].id, before.calls[i].id);
            EXPECT_EQ(now.calls[i].name, before.calls[i].name);
            EXPECT_EQ(now.calls[i].arguments, before.calls[i].arguments);
        }
        EXPECT_EQ(now.counted, before.counted);
        EXPECT_EQ(now.telemetry_calls, before.telemetry_calls);
        EXPECT_EQ(now.telemetry.input_tokens, before.telemetry.input_tokens);
        EXPECT_EQ(now.telemetry.output_tokens, before.telemetry.output_tokens);
        EXPECT_EQ(now.telemetry.prompt_tokens, before.telemetry.prompt_tokens);
        EXPECT_EQ(now.telemetry.cached_tokens, before.telemetry.cached_tokens);
        // Error and model texts must match as well: the relay has to come to the same report
        // whichever way the bytes travelled.
        EXPECT_EQ(now.telemetry.error, before.telemetry.error);
        EXPECT_EQ(now.telemetry.model, before.telemetry.model);
        EXPECT_EQ(now.thrown, before.thrown);
    }
    // The cases show what they are meant to.
    EXPECT_EQ(runs[1].output, "A\u00e9");
    // Run 1 sent the mixed stream in single characters, so text, reasoning, call and usage must
    // all survive the smallest chunks.
    EXPECT_EQ(runs[1].reasoning, "hm");
    ASSERT_EQ(runs[1].calls.size(), 1u);
    EXPECT_EQ(runs[1].calls[0].arguments, "{\"a\":1}");
    EXPECT_EQ(runs[1].telemetry.input_tokens, 7);
    // The body of the error status reached the observer too, and its chat delta was read as text.
    EXPECT_EQ(runs[5].output, "E");
    // The client's copy of the cut event is ended, so its last line counts as the client reads it.
    EXPECT_EQ(runs[6].output, "ab");
    // The added end marker completes the line the lone CR ended.
    EXPECT_EQ(runs[7].output, "ab");
    // The client kept the first event only; nothing of the failed second write is in its bytes.
    EXPECT_EQ(runs[8].bytes, event({{"content", "t0"}}) + "\n\n");
    // The stall ends in an exception. Its wording is not fixed here, but it was compared between
    // the two runs above.
    EXPECT_NE(runs[9].thrown, "");
}
