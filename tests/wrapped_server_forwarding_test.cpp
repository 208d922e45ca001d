// Streamed forwarding of WrappedServer against a real child: the scripted
// backend started the way every backend kind starts its child.

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/model_info.h"
#include "server/wrapped_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/stream_script.h"
#include "tests/support/test_paths.h"

namespace nimbo {
namespace {

using json = nlohmann::json;
using testing::LogCapture;
using testing::RecordingSink;

// Starts the scripted backend as its child: port from choose_port, health
// wait and watchdog from start_process.
class ScriptedServer : public WrappedServer {
public:
    ScriptedServer() : WrappedServer("scripted-backend", "info", nullptr, nullptr) {}

    // The arguments are ignored. The chosen port goes into the spec and onto the child's command
    // line, so both sides use the same one.
    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {
        BackendLaunchSpec spec;
        spec.executable = testing::scripted_backend_path();
        spec.port = choose_port();
        spec.args = {"--port", std::to_string(spec.port)};
        start_process(std::make_unique<NativeProcess>(false, false), spec, 30);
    }
};

// Counts matches that do not overlap. The needle must not be empty, since the search moves on by
// its length.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The "data: " payloads of a stream, in order.
std::vector<std::string> data_events(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t at = bytes.find("data: "); at != std::string::npos; at = bytes.find("data: ", at + 6)) {
        // An event ends at a blank line, and 6 is the length of "data: ". For "data: [DONE]\n\n"
        // the end is 12, so 6 bytes from offset 6 are taken. An event without its blank line runs
        // to the end of the text.
        const size_t end = bytes.find("\n\n", at);
        out.push_back(bytes.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    }
    return out;
}

// Each test gets its own server and child, because the framework builds a new fixture every time;
// a reset or killed child cannot affect the next test. A failed load ends the test before its body
// runs.
class WrappedServerStreaming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(server.load("m", ModelInfo{}, models::RecipeOptions{}, false)); }

    // The script travels inside the request body and tells the child how to answer. Telemetry is
    // kept along with a call count, so a test can tell a missing report from one with default
    // values.
    void stream(const json& script, bool event_stream = true) {
        const json body = {{"model", "m1"}, {"stream", true}, {"script", script}};
        server.forward_streaming_request("/v1/chat/completions", body.dump(), sink.sink, event_stream, 30,
                                         [this](const StreamingProxy::TelemetryData& data) {
                                             telemetry = data;
                                             ++telemetry_calls;
                                         });
    }

    ScriptedServer server;
    RecordingSink sink;
    StreamingProxy::TelemetryData telemetry;
    int telemetry_calls = 0;
};

TEST_F(WrappedServerStreaming, RelaysEventsWithUsageAndMarksTheServerStreaming) {
    bool streaming_seen = false;
    // The original writer is copied first because the replacement still calls it to record the
    // bytes.
    const auto write = sink.sink.write;
    sink.sink.write = [&](const char* data, size_t length) {
        // The flag is sampled during a write, since it is cleared again by the time the call
        // returns. Once seen it stays true, whatever later writes find.
        streaming_seen = streaming_seen || server.is_streaming();
        return write(data, length);
    };
    stream({{"events", 3}});
    const auto events = data_events(sink.bytes);
    // Three scripted events and the closing [DONE].
    ASSERT_EQ(events.size(), 4u) << sink.bytes;
    EXPECT_EQ(events.back(), "[DONE]");
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_TRUE(streaming_seen);
    EXPECT_FALSE(server.is_streaming()) << "cleared when the last stream ended";
    ASSERT_EQ(telemetry_calls, 1);
    EXPECT_EQ(telemetry.model, "m1");
    EXPECT_EQ(telemetry.input_tokens, 5);
    EXPECT_EQ(telemetry.output_tokens, 3);
    EXPECT_EQ(server.backend_health(), "ready");
}

TEST_F(WrappedServerStreaming, SilentChildGetsKeepAlivesBeforeItsFirstEvent) {
    stream({{"events", 1}, {"silent_ms", 2500}});
    // The number of pings depends on timing, so only a lower bound is checked.
    EXPECT_GE(count_of(sink.bytes, ": ping\n\n"), 1u) << sink.bytes;
    // rfind with position 0 can match only at the start, so this says the stream begins with a
    // ping, before any event.
    EXPECT_EQ(sink.bytes.rfind(": ping\n\n", 0), 0u) << sink.bytes;
    EXPECT_EQ(count_of(sink.bytes, "data: [DONE]"), 1u);
}

// A missing marker is added with a warning. A marker split over two chunks must still be
// recognised, or the client would get a second one.
TEST_F(WrappedServerStreaming, ClientGetsExactlyOneDoneMarker) {
    struct Case {
        const char* name;
        json script;
        bool warns;
    } cases[] = {
        {"marker dropped", {{"events", 2}, {"done", "omit"}}, true},
        {"marker split across chunks", {{"events", 2}, {"done", "split"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New captures for each row keep the first row's warning and marker out of the second
        // row's checks. The server is shared, so it must stay usable after a dropped marker.
        LogCapture logs;
        RecordingSink client;
        server.forward_streaming_request("/v1/chat/completions",
                                         json{{"stream", true}, {"script", c.script}}.dump(), client.sink, true, 30);
        EXPECT_EQ(count_of(client.bytes, "[DONE]"), 1u) << client.bytes;
        EXPECT_EQ(client.done_calls, 1);
        EXPECT_EQ(logs.contains("WARNING: Backend did not send [DONE] marker, adding it"), c.warns);
    }
}

TEST_F(WrappedServerStreaming, ChildKilledMidStreamEndsWithOneErrorEvent) {
    // The kill follows the first event the client receives, so no timing decides the outcome.
    const int32_t pid = server.pid();
    // The pid must be positive: kill with 0 signals the caller's own process group, which would
    // end the test run itself.
    ASSERT_GT(pid, 0);
    const auto write = sink.sink.write;
    bool killed = false;
    sink.sink.write = [&](const char* data, size_t length) {
        // The event is recorded before the child is killed, so it counts among the events the
        // client received.
        const bool ok = write(data, length);
        // The error event also starts with "data: ", so without the flag its write would send a
        // second signal to a pid that may no longer belong to the child.
        if (!killed && std::string(data, length).find("data: ") != std::string::npos) {
            killed = true;
            ::kill(pid, SIGKILL);
        }
        return ok;
    };
    // The child hangs after its first event, so the stream cannot end normally before the kill.
    ASSERT_NO_THROW(stream({{"events", 1}, {"hang", "after_first"}}));
    const auto events = data_events(sink.bytes);
    // The one relayed event, then the error event. With data already sent the request cannot be
    // replayed unseen, so the failure is told in the stream instead of thrown.
    ASSERT_EQ(events.size(), 2u) << sink.bytes;
    const json error = json::parse(events.back());
    EXPECT_EQ(error["error"]["details"]["code"], "backend_watchdog_reset") << error;
    // Without [DONE] the client cannot take the cut answer for a complete one.
    EXPECT_EQ(count_of(sink.bytes, "[DONE]"), 0u);
    EXPECT_EQ(sink.done_calls, 1);
    ASSERT_EQ(telemetry_calls, 1);
    EXPECT_FALSE(telemetry.error.empty());
    EXPECT_TRUE(server.is_watchdog_reset());

    // The next stream finds the reset backend and asks the router to reload.
    RecordingSink next;
    // The throw comes before anything is written, which leaves the client's stream untouched for
    // another attempt.
    EXPECT_THROW(server.forward_streaming_request("/v1/chat/completions", "{}", next.sink, true, 30),
                 BackendStreamRetryableReset);
    EXPECT_TRUE(next.bytes.empty());
}

// Before the first event the loss is thrown instead of written. A 500 reply whose body reports a
// GPU hang counts as a lost backend too, unlike the plain 404 in the next test.
TEST_F(WrappedServerStreaming, ChildLostBeforeItsFirstByteIsRetryable) {
    struct Case {
        const char* name;
        json script;
    } cases[] = {
        {"event stream", {{"exit", "before_first"}}},
        {"gpu hang reply", {{"status", 500}, {"body", "ggml: GPU hang detected"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own server: the reset mark stays set, and a marked server throws at
        // once, so a second row would pass without running its script.
        ScriptedServer fresh;
        ASSERT_NO_THROW(fresh.load("m", ModelInfo{}, models::RecipeOptions{}, false));
        RecordingSink client;
        int calls = 0;
        EXPECT_THROW(fresh.forward_streaming_request("/v1/chat/completions",
                                                     json{{"stream", true}, {"script", c.script}}.dump(),
                                                     client.sink, true, 30,
                                                     [&](const StreamingProxy::TelemetryData&) { ++calls; }),
                     BackendStreamRetryableReset);
        // Only data events are ruled out; a keep-alive comment sent earlier would not fail the
        // row.
        EXPECT_EQ(client.bytes.find("data: "), std::string::npos) << client.bytes;
        // The sink must not be closed, as the retry goes on writing to it.
        EXPECT_EQ(client.done_calls, 0);
        EXPECT_EQ(calls, 0) << "the retry reports the inference";
        EXPECT_TRUE(fresh.is_watchdog_reset());
    }
}

// The child's own error status is passed on, here 404, while a stream that holds only a comment
// line becomes a 502.
TEST_F(WrappedServerStreaming, FailedOrEmptyRepliesEndWithOneEventAndNoDone) {
    struct Case {
        const char* name;
        json script;
        int status;
    } cases[] = {
        {"error status", {{"status", 404}, {"body", R"({"error":{"message":"no such slot"}})"}}, 404},
        {"stream without an event", {{"chunks", {": warming up\n\n"}}}, 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink client;
        server.forward_streaming_request("/v1/chat/completions",
                                         json{{"stream", true}, {"script", c.script}}.dump(), client.sink, true, 30);
        const auto events = data_events(client.bytes);
        // A [DONE] marker would be listed as an event as well, so a count of one also shows that
        // none was sent.
        ASSERT_EQ(events.size(), 1u) << client.bytes;
        EXPECT_EQ(json::parse(events[0])["error"]["status_code"], c.status);
        EXPECT_EQ(client.done_calls, 1);
    }
    EXPECT_FALSE(server.is_watchdog_reset()) << "a reply of the child is no reason to reset it";
}

// The bytes arrive as chunks of 300, 300, 300 and 100. The expected pattern repeats every 251
// bytes, which does not line up with the chunks, so a lost or swapped chunk shows: offset 300 must
// hold 49.
TEST_F(WrappedServerStreaming, ByteStreamRelaysTheBytesUnchanged) {
    stream({{"mode", "bytes"}, {"bytes", 1000}, {"chunk_bytes", 300}}, false);
    ASSERT_EQ(sink.bytes.size(), 1000u);
    // The cast matters where char is signed, since values from 128 up would otherwise compare as
    // negative. ASSERT stops at the first wrong byte.
    for (size_t i = 0; i < sink.bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(sink.bytes[i]), i % 251) << i;
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_EQ(telemetry_calls, 0) << "byte streams carry no telemetry";
}

// A plain test, because the fixture would load a child. A missing model is answered inside the
// stream and closes it, with no exception.
TEST(WrappedServerStreamingNotLoaded, WritesOneEventAndEnds) {
    ScriptedServer server;
    RecordingSink client;
    server.forward_streaming_request("/v1/chat/completions", "{}", client.sink, true, 30);
    const auto events = data_events(client.bytes);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::parse(events[0])["error"]["type"], "model_not_loaded");
    EXPECT_EQ(client.done_calls, 1);
}

}  // namespace
}  // namespace nimbo
