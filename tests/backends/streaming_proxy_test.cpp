/*
 * Drives the SSE and byte-stream relays against a child process that takes its behaviour from a
 * script inside each request, and checks what reaches a recording sink, the telemetry record, the
 * log and the caller. The fixture's tests share one child; those that make the child die start
 * their own. Two kinds of ending are kept apart throughout: those the proxy settles itself, where
 * the sink's done is called once, and a lost or stalled child, which is raised as an exception
 * with done left uncalled. The usage line and the text predicates are tested without a child.
 */
#include "server/backends/streaming_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/stream_script.h"

namespace nimbo {
namespace {

using json = nlohmann::json;
using testing::LogCapture;
using testing::RecordingSink;
using testing::ScriptedBackendChild;

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
// search would then never move forward.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The length is compared first; for a shorter text the subtraction would wrap around and compare
// would throw.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class StreamingProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        child_ = new ScriptedBackendChild();
        ASSERT_TRUE(child_->wait_ready());
    }
    static void TearDownTestSuite() {
        delete child_;
        child_ = nullptr;
    }

    // The script rides in the body beside the usual model and stream fields, so one running child
    // can play a different part for each request.
    static std::string request(const json& script, const std::string& model = "m1") {
        return json{{"model", model}, {"stream", true}, {"script", script}}.dump();
    }

    // Relays one scripted stream into sink; the telemetry record lands in telemetry.
    void relay(const json& script, StreamingProxy::SseOptions options = {}) {
        // This replaces any on_telemetry the caller set. The record is overwritten by each relay
        // while the call count adds up, so a test that relays twice sees the last record and the
        // total of calls.
        options.on_telemetry = [this](const StreamingProxy::TelemetryData& data) {
            telemetry = data;
            ++telemetry_calls;
        };
        // A timeout of 0 is taken as not given. Thirty seconds is far above the pauses scripted
        // here, yet still ends a relay whose child hangs.
        if (options.stall_timeout_seconds == 0) options.stall_timeout_seconds = 30;
        StreamingProxy::forward_sse_stream(child_->url("/v1/chat/completions"), request(script), sink.sink, options);
    }

    static ScriptedBackendChild* child_;
    RecordingSink sink;
    StreamingProxy::TelemetryData telemetry;
    int telemetry_calls = 0;
};

ScriptedBackendChild* StreamingProxyTest::child_ = nullptr;

TEST_F(StreamingProxyTest, RelaysEventsUnchangedWithOneDoneMarker) {
    // The marker line "data: [DONE]" has 12 characters. Cutting at 13 therefore leaves its
    // one-byte line end in the first chunk and the blank line in the second; with CRLF the same
    // cut falls at 14. warns tells whether the proxy must add the marker itself.
    struct Case {
        const char* name;
        json script;
        bool warns;
    } cases[] = {
        {"marker sent", {{"events", 3}}, false},
        {"marker left out", {{"events", 3}, {"done", "omit"}}, true},
        // Cut after "data: [DO", with a pause so the halves arrive as two chunks.
        {"marker split across chunks", {{"events", 3}, {"done", "split"}}, false},
        {"marker split after its line end", {{"events", 3}, {"done", "split"}, {"split_at", 13}}, false},
        {"CRLF line ends", {{"events", 2}, {"line_end", "\r\n"}, {"done", "split"}, {"split_at", 14}}, false},
        {"CR line ends", {{"events", 2}, {"line_end", "\r"}, {"done", "split"}, {"split_at", 13}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordingSink fresh;
        // relay writes to the fixture's sink, so its bytes are swapped out for an empty string and
        // its count reset before each case.
        std::swap(sink.bytes, fresh.bytes);
        sink.done_calls = 0;
        relay(c.script);
        EXPECT_EQ(count_of(sink.bytes, "[DONE]"), 1u) << sink.bytes;
        const std::string line_end = c.script.value("line_end", "\n");
        // The case without a marker names no line end, so the default "\n" also describes the
        // marker that the proxy adds.
        EXPECT_TRUE(ends_with(sink.bytes, "[DONE]" + line_end + line_end)) << sink.bytes;
        EXPECT_EQ(count_of(sink.bytes, "\"content\":\"t"), static_cast<size_t>(c.script["events"].get<int>()));
        EXPECT_EQ(sink.done_calls, 1);
        // Comparing with warns checks both directions: the warning must also be absent when the
        // child sent its marker, even in two halves.
        EXPECT_EQ(logs.contains("WARNING: Backend did not send [DONE] marker, adding it"), c.warns);
        EXPECT_TRUE(logs.contains("Streaming completed - 200 OK"));
        EXPECT_TRUE(telemetry.error.empty()) << telemetry.error;
    }
}

TEST_F(StreamingProxyTest, SilentChildGetsKeepAlivesAboutEverySecond) {
    relay({{"events", 1}, {"silent_ms", 3500}});
    const size_t pings = count_of(sink.bytes, ": ping\n\n");
    // Three and a half seconds of silence at one comment per second; the
    // client's polling makes the exact count loose.
    EXPECT_GE(pings, 2u) << sink.bytes;
    EXPECT_LE(pings, 4u) << sink.bytes;
    EXPECT_EQ(sink.bytes.rfind(": ping\n\n", 0), 0u) << "comments flow before the first byte";
    EXPECT_EQ(count_of(sink.bytes, "[DONE]"), 1u);

    RecordingSink quiet;
    // The silence of 1500 ms is longer than the usual second between comments, so a ping would
    // show up here if 0 did not turn them off.
    StreamingProxy::forward_sse_stream(child_->url("/v1/chat/completions"),
                                       request({{"events", 1}, {"silent_ms", 1500}}), quiet.sink,
                                       {.stall_timeout_seconds = 30, .keepalive_interval_ms = 0});
    EXPECT_EQ(count_of(quiet.bytes, ": ping"), 0u) << "an interval of 0 turns keep-alives off";
}

TEST_F(StreamingProxyTest, ReadsUsageAndTimingsFromTheStream) {
    // This script carries usage but no timings, so both the token counts come from usage and both
    // times have to come from the proxy's own clock.
    relay({{"events", 4}, {"interval_ms", 20}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 4}}}});
    EXPECT_EQ(telemetry_calls, 1);
    EXPECT_EQ(telemetry.model, "m1");
    EXPECT_EQ(telemetry.input_tokens, 7);
    EXPECT_EQ(telemetry.prompt_tokens, 7);
    EXPECT_EQ(telemetry.output_tokens, 4);
    EXPECT_GT(telemetry.time_to_first_token, 0.0) << "measured when the child reports none";
    EXPECT_GT(telemetry.tokens_per_second, 0.0) << "computed from the output tokens";

    // An event cut in the middle of its JSON, and llama.cpp timings beside the usage.
    const std::string event = R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":2},)"
                              R"("timings":{"prompt_n":9,"predicted_n":5,"prompt_ms":250,"predicted_per_second":12.5}})"
                              "\n\n";
    // Twenty bytes end inside a name, after data: {"usage":{"pro, so neither chunk can be parsed
    // alone and the proxy has to join them before reading the event.
    relay({{"chunks", {event.substr(0, 20), event.substr(20), "data: [DONE]\n\n"}}, {"interval_ms", 30}});
    // Timings win over usage where both count: prompt_n 9 over 3 for the input, predicted_n 5 over
    // 2 for the output. prompt_tokens keeps the 3 from usage.
    EXPECT_EQ(telemetry.input_tokens, 9);
    EXPECT_EQ(telemetry.prompt_tokens, 3);
    EXPECT_EQ(telemetry.output_tokens, 5);
    // prompt_ms is in milliseconds and the record in seconds: 250 becomes 0.25.
    EXPECT_DOUBLE_EQ(telemetry.time_to_first_token, 0.25);
    EXPECT_DOUBLE_EQ(telemetry.tokens_per_second, 12.5);

    // The same usage written with escaped names or without the space after "data:".
    for (const std::string event :
         {R"(data: {"choices":[],"\u0075sage":{"prompt_tokens":13,"completion_tokens":4}})",
          R"(data:{"choices":[],"usage":{"prompt_tokens":13,"completion_tokens":4}})",
          R"(data:{"choices":[],"usag\u0065":{"\u0070rompt_tokens":13,"completion_tokens":4}})"}) {
        relay({{"chunks", {event + "\n\n", "data:[DONE]\n\n"}}});
        EXPECT_EQ(telemetry.input_tokens, 13) << event;
        EXPECT_EQ(telemetry.output_tokens, 4) << event;
    }

    // llama-server's own last event: the timings alone.
    relay({{"chunks",
            {R"(data: {"choices":[],"timings":{"prompt_n":4,"predicted_n":2,"prompt_ms":50,"predicted_per_second":40}})"
             "\n\n",
             "data: [DONE]\n\n"}}});
    EXPECT_EQ(telemetry.input_tokens, 4);
    EXPECT_EQ(telemetry.output_tokens, 2);
    EXPECT_DOUBLE_EQ(telemetry.tokens_per_second, 40.0);
}

// The stream's usage line, its times as the stream printer writes them: the
// time to first token to the thousandth and the rate to the hundredth, each
// rounded from its exact binary value.
TEST(StreamUsageLine, TimesAreWrittenAsTheFixedPrinterWritesThem) {
    // Most of the difficulty lies in decimal halves such as 0.0015 and 41.705, which binary cannot
    // hold exactly, so the digit depends on which side of the half the stored value falls. A tiny
    // negative value must keep its sign as -0.000, and the largest double needs over 300 digits.
    const double values[] = {0.0,     0.0005, 0.0015, 0.00049999, 0.25,    1.0 / 3,    41.695, 41.705,
                             -0.0001, -2.5,   1e-9,   1234.5678,  9.995e5, 12345678.9, 1e20,   1.7976931348623157e308};
    for (const double ttft : values) {
        SCOPED_TRACE(ttft);
        nimbo::StreamingProxy::TelemetryData usage;
        usage.model = "m\"1";
        // The total is 2147483600, only 47 below the largest 32-bit signed integer; the expected
        // text adds in 64 bits.
        usage.input_tokens = 2147483000;
        usage.output_tokens = 600;
        usage.time_to_first_token = ttft;
        // For the largest double this product overflows to infinity, so the line must also write
        // an infinite rate as the stream does.
        usage.tokens_per_second = ttft * 7;
        // std::fixed stays in force after the first number, so the later precision of 2 also
        // counts digits after the point. The quote in the model name is expected unescaped.
        std::ostringstream expected;
        expected << "Inference completed: model=m\"1, tokens=" << (2147483000LL + 600) << " (in=2147483000, out=600)"
                 << ", ttft=" << std::fixed << std::setprecision(3) << ttft << "s"
                 << ", tps=" << std::setprecision(2) << ttft * 7;
        LogCapture logs;
        usage.print();
        const std::vector<std::string> messages = logs.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], expected.str());
    }
}

TEST_F(StreamingProxyTest, AnswersAnErrorReplyWithOneEvent) {
    // event is what the client must get. An error object is kept and gains the missing
    // status_code; an error string passes as it is; a body that is not JSON becomes the message of
    // a new backend_error; an empty body gets a message made from the status, such as "backend
    // returned HTTP 503".
    struct Case {
        const char* name;
        int status;
        std::string body;
        json event;
    } cases[] = {
        {"error object without a status",
         500,
         R"({"error":{"message":"boom"}})",
         {{"error", {{"message", "boom"}, {"status_code", 500}}}}},
        {"error string kept as sent", 400, R"({"error":"bad thing"})", {{"error", "bad thing"}}},
        {"empty body",
         503,
         "",
         {{"error", {{"message", "backend returned HTTP 503"}, {"status_code", 503}, {"type", "backend_error"}}}}},
        {"plain text",
         404,
         "no such model",
         {{"error", {{"message", "no such model"}, {"status_code", 404}, {"type", "backend_error"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        sink.bytes.clear();
        sink.done_calls = 0;
        relay({{"status", c.status}, {"body", c.body}});
        // Full equality also shows that no "[DONE]" follows the error event, though done is still
        // called once.
        EXPECT_EQ(sink.bytes, "data: " + c.event.dump() + "\n\n");
        EXPECT_EQ(sink.done_calls, 1);
        EXPECT_EQ(telemetry.error, "Backend returned error status code: " + std::to_string(c.status));
        EXPECT_TRUE(logs.contains("Backend returned error: " + std::to_string(c.status)));
    }
}

TEST_F(StreamingProxyTest, ComputeErrorBodyIsRaisedInsteadOfAnEvent) {
    try {
        // The same status 500 with an ordinary error body becomes an event, as the cases above
        // show. Here the text of the body makes it an exception, and the message carries that text
        // for the caller.
        relay({{"status", 500}, {"body", "ggml: GPU Hang detected"}});
        FAIL() << "no failure raised";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "backend compute error / GPU hang during streaming: ggml: GPU Hang detected");
    }
    // Nothing has reached the client and no record was made, so the caller can still give an
    // answer of its own.
    EXPECT_EQ(sink.bytes, "");
    EXPECT_EQ(telemetry_calls, 0);
}

TEST_F(StreamingProxyTest, StreamWithoutACompleteEventGetsThe502Event) {
    const json expected = {{"error",
                            {{"message", "Backend closed the stream without producing a response"},
                             {"status_code", 502},
                             {"type", "backend_error"}}}};
    // In turn: no bytes at all, an event that lacks the blank line to end it, and a complete
    // comment that carries no data. None of them counts as a response.
    for (const json& chunks :
         {json::array(), json::array({"data: {\"a\":1}"}), json::array({": only a comment\n\n"})}) {
        SCOPED_TRACE(chunks.dump());
        RecordingSink fresh;
        StreamingProxy::forward_sse_stream(child_->url("/x"), request({{"chunks", chunks}}), fresh.sink,
                                           {.stall_timeout_seconds = 30});
        // Just the tail is compared, because bytes of the child may have been passed on before the
        // proxy knew that no event would come.
        EXPECT_TRUE(ends_with(fresh.bytes, "data: " + expected.dump() + "\n\n")) << fresh.bytes;
        EXPECT_EQ(count_of(fresh.bytes, "[DONE]"), 0u);
        EXPECT_EQ(fresh.done_calls, 1);
    }

    // A ChatCompletionChunk field counts as a response at once.
    RecordingSink produced;
    // This line has a single line end and no blank line after it, yet the proxy closes with
    // "[DONE]" instead of the 502 event.
    StreamingProxy::forward_sse_stream(child_->url("/x"), request({{"chunks", {"ChatCompletionChunk: {}\n"}}}),
                                       produced.sink, {.stall_timeout_seconds = 30});
    EXPECT_EQ(produced.bytes, "ChatCompletionChunk: {}\ndata: [DONE]\n\n");
}

// A child that dies (or never answers) before "[DONE]" is raised to the
// caller, which answers with its own single event; the proxy adds nothing.
TEST(StreamingProxyChildLoss, ChildThatDiesBeforeDoneIsRaisedAndNothingIsAdded) {
    struct Case {
        const char* exit_at;
        size_t events_relayed;
    } cases[] = {{"on_request", 0}, {"before_first", 0}, {"after_first", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_at);
        // Each case needs a child of its own, as the script makes the process exit.
        ScriptedBackendChild child;
        ASSERT_TRUE(child.wait_ready());
        RecordingSink sink;
        // Stays empty if nothing is thrown, and the search for the message below then fails the
        // test.
        std::string failure;
        try {
            StreamingProxy::forward_sse_stream(
                child.url("/v1/chat/completions"),
                json{{"stream", true}, {"script", {{"events", 3}, {"exit", c.exit_at}}}}.dump(), sink.sink,
                {.stall_timeout_seconds = 30});
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_NE(failure.find("backend connection failed during SSE stream before DONE: CURL error: "),
                  std::string::npos)
            << failure;
        // What arrived before the loss is still delivered: one event for after_first, none for the
        // two earlier exits.
        EXPECT_EQ(count_of(sink.bytes, "\"content\":\"t"), c.events_relayed) << sink.bytes;
        EXPECT_EQ(count_of(sink.bytes, "[DONE]"), 0u);
        EXPECT_EQ(sink.done_calls, 0);
    }
}

// The caller ends the stream (one error event, the child reset): the proxy adds nothing.
TEST_F(StreamingProxyTest, StallAfterTheFirstEventIsRaisedAndNothingIsAdded) {
    for (const json& keepalives : {json(nullptr), json(std::vector<std::string>(50, ": keep-alive\n\n"))}) {
        SCOPED_TRACE(keepalives.dump());
        RecordingSink client;
        json script = {{"events", 1}, {"hang", "after_first"}};
        // Fifty comments 100 ms apart last five seconds, five times the stall timeout. Bytes keep
        // coming, but comments do not count as progress, so this stream stalls just like the one
        // that falls silent after an event.
        if (keepalives.is_array()) script = {{"chunks", keepalives}, {"interval_ms", 100}};
        // The proxy's own keep-alives are off, so the sink holds nothing but what the child sent.
        EXPECT_THROW(
            StreamingProxy::forward_sse_stream(child_->url("/v1/chat/completions"), request(script), client.sink,
                                               {.stall_timeout_seconds = 1, .keepalive_interval_ms = 0}),
            BackendStreamStalled);
        EXPECT_EQ(count_of(client.bytes, "[DONE]"), 0u) << "a cut stream must not look finished";
        EXPECT_EQ(count_of(client.bytes, "\"error\""), 0u) << client.bytes;
        EXPECT_EQ(client.done_calls, 0);
    }
}

TEST_F(StreamingProxyTest, ClientThatLeavesEndsTheRelayQuietly) {
    LogCapture logs;
    // The sink refuses a write, which is how a client's departure shows itself. Of 20 scripted
    // events one is recorded, and the relay returns normally instead of throwing.
    sink.failing_write = 1;
    relay({{"events", 20}, {"interval_ms", 20}});
    EXPECT_EQ(count_of(sink.bytes, "data: "), 1u);
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_EQ(telemetry.error, "Client disconnected during stream");
    EXPECT_TRUE(logs.contains("Client disconnected during SSE stream (CURL error: "));

    // A child that sent an error event before the client left is the one blamed.
    sink.bytes.clear();
    sink.done_calls = 0;
    // failing_write is still set from the first part, so the write count has to start again at 0
    // for the sink to fail at the same point.
    sink.writes = 0;
    const std::string event = R"(data: {"choices":[{"delta":{"content":"t"}}],"model":"m1"})"
                              "\n\n";
    relay({{"chunks",
            {R"(data: {"model":"m1","error":{"message":"boom"}})"
             "\n\n",
             event, event, event, event, event}},
           {"interval_ms", 20}});
    // The single event recorded is the error event, so the backend had already failed when the
    // write was refused. The record then names the backend, not the client.
    EXPECT_EQ(count_of(sink.bytes, "data: "), 1u);
    EXPECT_EQ(telemetry.error, "Backend reported an error during stream");
    EXPECT_TRUE(logs.contains("Backend reported an error during SSE stream"));
}

TEST_F(StreamingProxyTest, CancellationEndsTheRelayQuietly) {
    LogCapture logs;
    std::atomic<bool> cancelled{false};
    // The flag changes at 300 ms, while the child is silent for five seconds: the relay has to
    // notice it without any bytes arriving to wake it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    relay({{"events", 1}, {"silent_ms", 5000}}, {.cancel = {.cancelled = &cancelled}});
    canceller.join();
    EXPECT_EQ(count_of(sink.bytes, "data: "), 0u);
    // A cancelled stream is still closed through done, though no event was relayed.
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_TRUE(logs.contains("SSE stream cancelled"));
}

// Before the first event the client is looked at once per slice, not at every
// wake-up; one that goes while the child is still silent is still seen.
TEST_F(StreamingProxyTest, ClientGoneBeforeTheFirstEventEndsTheRelay) {
    LogCapture logs;
    std::atomic<bool> gone{false};
    std::atomic<int> asked{0};
    std::thread leaver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gone = true;
    });
    relay({{"events", 1}, {"silent_ms", 5000}}, {.cancel = {.should_cancel = [&] {
                                                     ++asked;
                                                     return gone.load();
                                                 }}});
    leaver.join();
    EXPECT_EQ(count_of(sink.bytes, "data: "), 0u) << sink.bytes;
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_TRUE(logs.contains("SSE stream cancelled"));
    // At least one answer must be false, while the client is there, and a later one true, which
    // ends the relay.
    EXPECT_GE(asked.load(), 2);
}

// A sink gathered in process (an MCP chat, a buffered reply) tells nothing of
// the client: its connection check is still asked while the child's bytes
// flow, and a client that leaves stops either relay within a moment. A sink
// that is the client's connection spares that check while its writes go
// through.
TEST_F(StreamingProxyTest, IntoASinkGatheredInProcessTheClientIsStillAskedWhileBytesFlow) {
    using Clock = std::chrono::steady_clock;
    for (const bool event_stream : {true, false}) {
        SCOPED_TRACE(event_stream ? "event stream" : "byte stream");
        // Pieces of the child's stream, 20 ms apart; what a sink got of them.
        const auto relay_pieces = [&](int pieces, RecordingSink& sink, const utils::HttpRequestCancel& cancel,
                                      bool writes_reach_client) {
            if (event_stream) {
                StreamingProxy::forward_sse_stream(child_->url("/v1/chat/completions"),
                                                   request({{"events", pieces}, {"interval_ms", 20}}), sink.sink,
                                                   {.stall_timeout_seconds = 30,
                                                    .keepalive_interval_ms = 0,
                                                    .cancel = cancel,
                                                    .writes_reach_client = writes_reach_client});
            } else {
                // One chunk stands for one piece: 200 pieces are 20000 bytes in chunks of 100, so
                // dividing the size by 100 below counts pieces, as counting "delta" does for
                // events.
                const json script = {
                    {"mode", "bytes"}, {"bytes", pieces * 100}, {"chunk_bytes", 100}, {"interval_ms", 20}};
                StreamingProxy::forward_byte_stream(
                    child_->url("/v1/audio/speech"), json{{"script", script}}.dump(), sink.sink,
                    {.stall_timeout_seconds = 30, .cancel = cancel, .writes_reach_client = writes_reach_client});
            }
            return event_stream ? count_of(sink.bytes, "\"delta\"") : sink.bytes.size() / 100;
        };
        std::atomic<bool> gone{false};
        std::atomic<int> asked{0};
        // Both captures are atomic because another thread sets gone while the relay is asking.
        const utils::HttpRequestCancel cancel{.should_cancel = [&] {
            ++asked;
            return gone.load();
        }};

        // Four seconds of a stream, whose client leaves after 300 ms.
        RecordingSink gathered;
        std::thread leaver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gone = true;
        });
        const auto started = Clock::now();
        // 200 pieces at 20 ms take four seconds, and a departure at 300 ms falls near piece 15.
        // The limits of two seconds and 100 pieces leave room for a slow machine but not for a
        // relay that runs to its end.
        const std::size_t got = relay_pieces(200, gathered, cancel, false);
        leaver.join();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, 100u);
        EXPECT_EQ(gathered.done_calls, 1);

        // To the client's own connection, whole, the check hardly asked.
        gone = false;
        asked = 0;
        RecordingSink client;
        EXPECT_EQ(relay_pieces(20, client, cancel, true), 20u);
        // Twenty pieces arrive, so fewer than ten questions means that the check is not made for
        // every piece.
        EXPECT_LT(asked.load(), 10) << "the connection check was asked while the writes went through";
    }
}

TEST_F(StreamingProxyTest, ByteStreamRelaysBytesAndAnswersErrorsWithBareJson) {
    RecordingSink bytes;
    int chunks = 0;
    StreamingProxy::forward_byte_stream(
        child_->url("/v1/audio/speech"),
        json{{"script", {{"mode", "bytes"}, {"bytes", 5000}, {"chunk_bytes", 1000}}}}.dump(), bytes.sink,
        {.stall_timeout_seconds = 30, .on_chunk = [&](auto) { ++chunks; }});
    ASSERT_EQ(bytes.bytes.size(), 5000u);
    // The child's bytes count up modulo 251. As 1000 is not a multiple of 251, a lost, repeated or
    // swapped chunk would break the pattern: byte 1000 must be 247, not 0.
    for (size_t i = 0; i < bytes.bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(bytes.bytes[i]), i % 251);
    // The network may join the five scripted chunks, so no exact number is expected.
    EXPECT_GE(chunks, 1);
    EXPECT_EQ(bytes.done_calls, 1);

    RecordingSink failed;
    StreamingProxy::forward_byte_stream(
        child_->url("/v1/audio/speech"),
        json{{"script", {{"status", 500}, {"body", R"({"error":{"message":"no"}})"}}}}.dump(), failed.sink,
        {.stall_timeout_seconds = 30});
    // The byte route answers with the JSON object alone, without the "data: " frame, but fills in
    // status_code in the same way.
    EXPECT_EQ(failed.bytes, R"({"error":{"message":"no","status_code":500}})");
    EXPECT_EQ(failed.done_calls, 1);

    RecordingSink hang;
    EXPECT_THROW(StreamingProxy::forward_byte_stream(child_->url("/v1/audio/speech"),
                                                     json{{"script", {{"status", 500}, {"body", "GPU hang"}}}}.dump(),
                                                     hang.sink, {.stall_timeout_seconds = 30}),
                 std::runtime_error);
}

TEST(StreamingProxyChildLoss, ByteStreamCutByTheChildIsRaised) {
    ScriptedBackendChild child;
    ASSERT_TRUE(child.wait_ready());
    RecordingSink sink;
    try {
        StreamingProxy::forward_byte_stream(
            child.url("/v1/audio/speech"),
            json{{"script", {{"mode", "bytes"}, {"bytes", 4000}, {"chunk_bytes", 1000}, {"exit", "after_first"}}}}
                .dump(),
            sink.sink, {.stall_timeout_seconds = 30});
        FAIL() << "no failure raised";
    } catch (const std::runtime_error& e) {
        // The text after this prefix is left open, since it depends on how the connection broke.
        EXPECT_EQ(std::string(e.what()).rfind("backend connection failed during byte stream: CURL error: ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(sink.done_calls, 0);
}

// An event is read for the usage record when a quote comes right before one
// of the names, wherever that is: in a name, in a string's text, at every
// place in a block of the text, or at its end; and wherever a \u escape of a
// byte from 0x60 to 0x7F comes, which may spell a lowercase name.
TEST(MayCarryTelemetry, AQuoteBeforeUsageTimingsOrErrorAnywhereMarksAnEvent) {
    // A slow but plain statement of the rule, against which may_carry_telemetry is compared on
    // every text below.
    const auto reference = [](std::string_view value) {
        for (std::size_t quote = value.find('"'); quote != std::string_view::npos; quote = value.find('"', quote + 1)) {
            const std::string_view rest = value.substr(quote + 1);
            // The closing quote is part of the match. In content written as \"usage\" a backslash
            // stands before that quote, so it does not match, while the key "usage": does.
            if (rest.starts_with("usage\"") || rest.starts_with("timings\"") || rest.starts_with("error\""))
                return true;
        }
        for (std::size_t at = 0; at + 4 < value.size(); ++at)
            if (value.substr(at, 4) == "\\u00" && (value[at + 4] == '6' || value[at + 4] == '7')) return true;
        return false;
    };
    // The pieces hold whole names, near misses, broken escapes and bytes above 0x7F, so that
    // random joins build both real matches and texts that fall just short.
    const char* const pieces[] = {"\"",     "usage\"", "timings\"", "error\"", "usage",   "timings", "error",   "usag",
                                  "u",      "t",       "e",         "x",       "\\",      "\"u",     "\"t",     "\"e",
                                  ":",      "{",       "\x80",      "\xFF",    " ",       "aaaaaaa", "\\u0075", "\\u00",
                                  "\\u006", "7",       "6",         "5",       "\\u005f", "\\u00e9"};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937_64 random(75);
    std::vector<std::string> texts = {"",
                                      "\"",
                                      "\"usage\"",
                                      "\"usage",
                                      "usage\"",
                                      "\"timings\"",
                                      "\"error\"",
                                      "\"error",
                                      R"({"choices":[],"usage":{"completion_tokens":3}})",
                                      R"({"error":{"message":"m"}})",
                                      R"({"choices":[{"delta":{"content":"\"usage\""}}]})",
                                      R"({"choices":[{"delta":{"content":"usage"}}]})",
                                      R"({"choices":[],"\u0075sage":{"completion_tokens":3}})",
                                      R"({"choices":[],"tim\u0069ngs":{"prompt_n":3}})",
                                      R"({"\u0065rror":{"message":"m"}})",
                                      R"({"choices":[{"delta":{"content":"caf\u00e9"}}]})"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Zero to 23 pieces are joined, so the empty text can occur too.
        for (std::size_t n = random() % 24; n > 0; --n) text += pieces[random() % std::size(pieces)];
        texts.push_back(std::move(text));
    }
    // Each name at every place of the first blocks, and cut at every length at the end.
    for (const std::string name : {"\"usage\"", "\"timings\"", "\"error\""})
        for (std::size_t pad = 0; pad < 40; ++pad) {
            texts.push_back(std::string(pad, 'x') + name + std::string(40 - pad, 'x'));
            // The cut length runs from 1 to one less than the name with its quotes. At pad 5,
            // "usage" has 7 characters and keeps 1 + 5 % 6 = 6, losing just its closing quote. The
            // text ends right there, which tests a match that would need bytes beyond the end.
            texts.push_back(std::string(pad, 'x') + name.substr(0, 1 + pad % (name.size() - 1)));
        }
    // Some texts are not valid UTF-8, on which a strict dump throws; the replace handler lets a
    // failing text be printed all the same.
    for (const std::string& text : texts)
        ASSERT_EQ(may_carry_telemetry(text), reference(text))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(LooksLikeComputeError, NamesInAnyCase) {
    EXPECT_TRUE(looks_like_compute_error("GPU HANG"));
    EXPECT_TRUE(looks_like_compute_error("a Compute Error occurred"));
    // The words must stand together as "compute error"; the r in between is enough to miss.
    EXPECT_FALSE(looks_like_compute_error("computer error"));
    EXPECT_EQ(sse_error_event_schema()["required"], json::array({"error"}));
}

}  // namespace
}  // namespace nimbo
