// Forwarding of WrappedServer against a real child, the scripted backend:
// plain, GET and multipart calls with their mapped errors, and streams.

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/core/route_helpers.h"
#include "server/core/route_request.h"
#include "server/core/route_spec.h"
#include "server/front/upgradable_http_server.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scripted_server.h"
#include "tests/support/stream_script.h"

namespace nimbo {
namespace {

using json = nlohmann::json;
using testing::LogCapture;
using testing::RecordingSink;
using testing::ScriptedServer;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The "data: " payloads of a stream, in order.
std::vector<std::string> data_events(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t at = bytes.find("data: "); at != std::string::npos; at = bytes.find("data: ", at + 6)) {
        const size_t end = bytes.find("\n\n", at);
        out.push_back(bytes.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    }
    return out;
}

class WrappedServerForwarding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(server.start()); }

    json post(const json& script) {
        return server.forward_request("/v1/chat/completions", json{{"script", script}}, CallRecord::none());
    }

    ScriptedServer server;
};

TEST_F(WrappedServerForwarding, PlainGetAndMultipartCallsReachTheChild) {
    const json plain =
        server.forward_request("/v1/chat/completions", json{{"model", "m1"}, {"n", 1}}, CallRecord::none());
    EXPECT_EQ(plain["request"]["n"], 1) << plain;
    EXPECT_EQ(plain["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(server.forward_get_request("/v1/models")["method"], "GET");
    const json multipart = server.forward_multipart_request(
        "/v1/audio/transcriptions",
        {{.name = "file", .data = "RIFF", .filename = "a.wav", .content_type = "audio/wav"}}, CallRecord::none());
    EXPECT_EQ(multipart["fields"]["file"]["size"], 4) << multipart;
    EXPECT_EQ(server.backend_health(), "ready");
}

TEST_F(WrappedServerForwarding, ErrorRepliesAreMapped) {
    const json not_found = post({{"status", 404},
                                 {"content_type", "application/json"},
                                 {"body", R"({"error":{"message":"x","type":"not_found_error","code":7}})"}});
    EXPECT_EQ(not_found,
              (json{{"error",
                     {{"code", 7},
                      {"details",
                       {{"backend", "scripted-backend"},
                        {"response", {{"error", {{"message", "x"}, {"type", "not_found_error"}, {"code", 7}}}}}}},
                      {"message", "x"},
                      {"status_code", 404},
                      {"type", "not_found_error"}}}}));

    const json too_long = post({{"status", 500}, {"body", "prompt: context length exceeded (4096)"}});
    EXPECT_EQ(too_long["error"]["code"], "context_length_exceeded");
    EXPECT_EQ(too_long["error"]["type"], "invalid_request_error");
    EXPECT_EQ(too_long["error"]["message"], "prompt: context length exceeded (4096)");

    const json empty = post({{"status", 503}});
    EXPECT_EQ(empty["error"]["message"], "scripted-backend request failed");
    EXPECT_EQ(empty["error"]["type"], "backend_error");

    const json multipart = server.forward_multipart_request(
        "/v1/audio/transcriptions", {{.name = "script", .data = R"({"status":500,"body":"bad audio"})"}},
        CallRecord::none());
    EXPECT_EQ(multipart, (json{{"error",
                                {{"details", {{"response", "bad audio"}, {"status_code", 500}}},
                                 {"message", "scripted-backend request failed"},
                                 {"type", "backend_error"}}}}));
    EXPECT_FALSE(server.is_watchdog_reset()) << "an error reply is no reason to reset the child";
}

TEST_F(WrappedServerForwarding, ChildLostDuringACallResetsTheBackendOnce) {
    const json reply = post({{"exit", "on_request"}});
    EXPECT_EQ(reply["error"]["details"]["code"], "backend_watchdog_reset") << reply;
    EXPECT_TRUE(server.is_watchdog_reset());
    const std::string reason = server.watchdog_reset_reason();
    EXPECT_TRUE(reason == "backend process exited during request" ||
                reason.rfind("backend connection failed during request: ", 0) == 0)
        << reason;
    EXPECT_EQ(server.port(), 0);
    // Later calls answer at once, without a child to call.
    EXPECT_EQ(server.forward_get_request("/v1/models")["error"]["details"]["reason"], reason);
}

// The headers a JSON echo of the scripted child names, less those its HTTP
// library adds of its own (the peer's and its own address).
json sent_headers(const json& echo) {
    json headers = echo["headers"];
    for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) headers.erase(added);
    return headers;
}

// What each call puts before the child: a plain post its method, path,
// headers and body exactly, each post to the path it names, and with a child
// that takes a key, every kind of call that key, the key of the child's
// current start after a restart, over the running child or after it ended
// (the child refuses any other).
TEST(WrappedServerChildCalls, EachCallReachesTheChildAsSentWithTheKeyOfItsCurrentStart) {
    const std::string body = R"({"model":"m1","n":1})";
    for (const bool keyed : {false, true}) {
        ScriptedServer server;
        if (keyed) server.require_key();
        std::string previous;
        // A restart over the running child, then one after it was unloaded, which may find its port free again.
        for (int start = 0; start < 3; ++start) {
            SCOPED_TRACE(std::string(keyed ? "keyed" : "keyless") + " start " + std::to_string(start));
            if (start == 2) server.unload();
            ASSERT_NO_THROW(server.start());
            const json echo = server.forward_body("/v1/chat/completions", body, CallRecord::none());
            ASSERT_FALSE(echo.contains("error")) << echo;
            EXPECT_EQ(echo["method"], "POST");
            EXPECT_EQ(echo["path"], "/v1/chat/completions");
            EXPECT_EQ(echo["body_text"], body);
            json expected = {{"Accept", "*/*"},
                             {"Content-Length", std::to_string(body.size())},
                             {"Content-Type", "application/json"},
                             {"Host", "127.0.0.1:" + std::to_string(server.port())},
                             {"User-Agent", "nimbo.cpp/1.0"}};
            const std::string key = echo["headers"].value("Authorization", "");
            if (keyed) {
                EXPECT_TRUE(key.size() == 7 + 64 && key.starts_with("Bearer ") &&
                            key.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
                    << key;
                EXPECT_NE(key, previous) << "each start has a key of its own";
                expected["Authorization"] = key;
            }
            EXPECT_EQ(sent_headers(echo), expected);
            previous = key;
            // Each post goes to its own path, however many paths the server posts to, in whatever order.
            for (int n = 0; start == 0 && n < 20; ++n) {
                const std::string path = n % 19 == 0 ? "/v1/completions" : "/v1/path" + std::to_string(n);
                EXPECT_EQ(server.forward_body(path, body, CallRecord::none())["path"], path);
            }
            // The other kinds of call carry the same key.
            EXPECT_EQ(server.forward_get_request("/v1/models")["method"], "GET");
            const json multipart = server.forward_multipart_request(
                "/v1/audio/transcriptions", {{.name = "file", .data = "RIFF"}}, CallRecord::none());
            EXPECT_EQ(multipart["fields"]["file"]["size"], 4) << multipart;
            RecordingSink sink;
            server.forward_streaming_request(
                "/v1/chat/completions", json{{"model", "m1"}, {"stream", true}, {"script", {{"events", 1}}}}.dump(),
                sink.sink, true, 30, CallRecord{}, nullptr);
            EXPECT_EQ(data_events(sink.bytes).size(), 2u) << sink.bytes;
        }
    }
}

class WrappedServerStreaming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(server.start()); }

    void stream(const json& script, bool event_stream = true) {
        const json body = {{"model", "m1"}, {"stream", true}, {"script", script}};
        server.forward_streaming_request("/v1/chat/completions", body.dump(), sink.sink, event_stream, 30, CallRecord{},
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
    const auto write = sink.sink.write;
    sink.sink.write = [&](const char* data, size_t length) {
        streaming_seen = streaming_seen || server.is_streaming();
        return write(data, length);
    };
    stream({{"events", 3}});
    const auto events = data_events(sink.bytes);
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

// The watchdog sees each chunk as progress: the progress seen at a chunk's
// write was stamped after the write before it, and the stream's end stamps it
// once more; the same holds for a byte stream.
TEST_F(WrappedServerStreaming, EveryChunkIsProgressForTheWatchdog) {
    using Clock = std::chrono::steady_clock;
    const std::pair<bool, json> streams[] = {
        {true, {{"events", 4}, {"interval_ms", 20}}},
        {false, {{"mode", "bytes"}, {"bytes", 1024}, {"chunk_bytes", 256}, {"interval_ms", 20}}}};
    for (const auto& [event_stream, script] : streams) {
        struct Write {
            Clock::time_point progress;  // as the write began
            Clock::time_point returned;
        };
        std::vector<Write> writes;
        const auto write = sink.sink.write;
        sink.sink.write = [&](const char* data, size_t length) {
            const Clock::time_point progress = server.last_progress();
            const bool written = write(data, length);
            writes.push_back({progress, Clock::now()});
            return written;
        };
        stream(script, event_stream);
        sink.sink.write = write;
        ASSERT_GE(writes.size(), 2u) << event_stream;
        for (size_t i = 1; i < writes.size(); ++i)
            EXPECT_GE(writes[i].progress, writes[i - 1].returned) << event_stream << " write " << i;
        EXPECT_GE(server.last_progress(), writes.back().returned) << event_stream;
    }
}

TEST_F(WrappedServerStreaming, SilentChildGetsKeepAlivesBeforeItsFirstEvent) {
    stream({{"events", 1}, {"silent_ms", 2500}});
    EXPECT_GE(count_of(sink.bytes, ": ping\n\n"), 1u) << sink.bytes;
    EXPECT_EQ(sink.bytes.rfind(": ping\n\n", 0), 0u) << sink.bytes;
    EXPECT_EQ(count_of(sink.bytes, "data: [DONE]"), 1u);
}

// A child whose work stopped (an RPC worker cut off) may go on sending its
// keep-alive comments: they do not hold the stall limit off. A stall is not
// retried on the reloaded child, which might stall on the request again.
TEST(WrappedServerStall, EndsWithOneErrorEventAndResetsTheChild) {
    struct Case {
        const char* name;
        json script;
    } cases[] = {
        {"comments only", {{"chunks", std::vector<std::string>(100, ": keep-alive\n\n")}, {"interval_ms", 200}}},
        {"silent before the first event", {{"events", 1}, {"silent_ms", 20000}}},
        {"silent after the first event", {{"events", 2}, {"hang", "after_first"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_NO_THROW(server.start());
        RecordingSink client;
        int telemetry_calls = 0;
        const auto start = std::chrono::steady_clock::now();
        server.forward_streaming_request("/v1/chat/completions", json{{"stream", true}, {"script", c.script}}.dump(),
                                         client.sink, true, 1, CallRecord{},
                                         [&](const StreamingProxy::TelemetryData& data) {
                                             EXPECT_FALSE(data.error.empty());
                                             ++telemetry_calls;
                                         });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        const auto events = data_events(client.bytes);
        ASSERT_FALSE(events.empty()) << client.bytes;
        const json error = json::parse(events.back());
        EXPECT_EQ(error["error"]["details"]["code"], "backend_watchdog_reset") << error;
        EXPECT_EQ(error["error"]["details"]["reason"], "backend sent no tokens for 1 s during a streaming request");
        // The child wrote no error line: none of its lines is quoted as one.
        EXPECT_FALSE(error["error"]["details"].contains("backend_errors")) << error;
        EXPECT_EQ(error["error"]["message"],
                  "scripted-backend was unresponsive and has been reset by the backend "
                  "watchdog. The model will be reloaded automatically on retry.");
        EXPECT_EQ(count_of(client.bytes, "[DONE]"), 0u);
        EXPECT_EQ(client.done_calls, 1);
        EXPECT_EQ(telemetry_calls, 1);
        EXPECT_TRUE(server.is_watchdog_reset()) << "the child is stopped, to be reloaded";
    }
}

// A stream that waits while the child answers other requests (queued behind
// them in a child of one slot) meets the same limit, but the child works: that
// stream alone ends, with an error that names the limit, and the others go on.
TEST(WrappedServerStall, WhileTheChildAnswersOthersEndsOnlyThatStream) {
    struct Case {
        const char* name;
        json other;  // what the child answers meanwhile
        bool streamed;
    } cases[] = {
        {"another stream's events", {{"events", 16}, {"interval_ms", 150}}, true},
        {"a plain reply", {{"mode", "json"}, {"delay_ms", 500}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_NO_THROW(server.start());
        RecordingSink other_client;
        json other_reply;
        std::thread other([&] {
            if (c.streamed)
                server.forward_streaming_request("/v1/chat/completions",
                                                 json{{"stream", true}, {"script", c.other}}.dump(), other_client.sink,
                                                 true, 1, CallRecord{});
            else
                other_reply =
                    server.forward_request("/v1/chat/completions", json{{"script", c.other}}, CallRecord::none(), 5);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RecordingSink client;
        int telemetry_calls = 0;
        server.forward_streaming_request(
            "/v1/chat/completions", json{{"stream", true}, {"script", {{"events", 1}, {"silent_ms", 20000}}}}.dump(),
            client.sink, true, 1, CallRecord{}, [&](const StreamingProxy::TelemetryData&) { ++telemetry_calls; });
        other.join();
        const auto events = data_events(client.bytes);
        ASSERT_EQ(events.size(), 1u) << client.bytes;
        EXPECT_EQ(json::parse(events.front()),
                  json::parse(R"({"error": {"message": "backend sent no tokens for 1 s during a streaming request",
                                            "type": "streaming_error"}})"));
        EXPECT_EQ(client.done_calls, 1);
        EXPECT_EQ(telemetry_calls, 1);
        EXPECT_FALSE(server.is_watchdog_reset()) << server.watchdog_reset_reason();
        EXPECT_EQ(server.backend_health(), "ready");
        if (c.streamed)
            EXPECT_EQ(count_of(other_client.bytes, "data: [DONE]"), 1u) << other_client.bytes;
        else
            EXPECT_EQ(other_reply["method"], "POST") << other_reply;
    }
}

// A chat stream gets exactly one marker; a Responses stream, which its last
// event ends, gets none added.
TEST_F(WrappedServerStreaming, ClientGetsExactlyOneDoneMarkerWhereItsApiEndsWithOne) {
    struct Case {
        const char* name;
        const char* path;
        json script;
        bool warns;
        size_t markers;
    } cases[] = {
        {"marker dropped", "/v1/chat/completions", {{"events", 2}, {"done", "omit"}}, true, 1},
        {"marker split across chunks", "/v1/chat/completions", {{"events", 2}, {"done", "split"}}, false, 1},
        {"a Responses stream without one", "/v1/responses", {{"events", 2}, {"done", "omit"}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordingSink client;
        server.forward_streaming_request(c.path, json{{"stream", true}, {"script", c.script}}.dump(), client.sink, true,
                                         30, CallRecord{});
        EXPECT_EQ(count_of(client.bytes, "[DONE]"), c.markers) << client.bytes;
        EXPECT_EQ(client.done_calls, 1);
        EXPECT_EQ(logs.contains("WARNING: Backend did not send [DONE] marker, adding it"), c.warns);
    }
}

TEST_F(WrappedServerStreaming, ChildKilledMidStreamEndsWithOneErrorEvent) {
    // The kill follows the first event the client receives, so no timing decides the outcome.
    const int32_t pid = server.pid();
    ASSERT_GT(pid, 0);
    const auto write = sink.sink.write;
    bool killed = false;
    sink.sink.write = [&](const char* data, size_t length) {
        const bool ok = write(data, length);
        if (!killed && std::string(data, length).find("data: ") != std::string::npos) {
            killed = true;
            ::kill(pid, SIGKILL);
        }
        return ok;
    };
    ASSERT_NO_THROW(stream({{"events", 1}, {"hang", "after_first"}}));
    const auto events = data_events(sink.bytes);
    ASSERT_EQ(events.size(), 2u) << sink.bytes;
    const json error = json::parse(events.back());
    EXPECT_EQ(error["error"]["details"]["code"], "backend_watchdog_reset") << error;
    EXPECT_EQ(count_of(sink.bytes, "[DONE]"), 0u);
    EXPECT_EQ(sink.done_calls, 1);
    ASSERT_EQ(telemetry_calls, 1);
    EXPECT_FALSE(telemetry.error.empty());
    EXPECT_TRUE(server.is_watchdog_reset());

    // The next stream finds the reset backend and asks the router to reload.
    RecordingSink next;
    EXPECT_THROW(server.forward_streaming_request("/v1/chat/completions", "{}", next.sink, true, 30, CallRecord{}),
                 BackendStreamRetryableReset);
    EXPECT_TRUE(next.bytes.empty());
}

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
        ScriptedServer fresh;
        ASSERT_NO_THROW(fresh.start());
        RecordingSink client;
        int calls = 0;
        EXPECT_THROW(fresh.forward_streaming_request(
                         "/v1/chat/completions", json{{"stream", true}, {"script", c.script}}.dump(), client.sink, true,
                         30, CallRecord{}, [&](const StreamingProxy::TelemetryData&) { ++calls; }),
                     BackendStreamRetryableReset);
        EXPECT_EQ(client.bytes.find("data: "), std::string::npos) << client.bytes;
        EXPECT_EQ(client.done_calls, 0);
        EXPECT_EQ(calls, 0) << "the retry reports the inference";
        EXPECT_TRUE(fresh.is_watchdog_reset());
    }
}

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
        server.forward_streaming_request("/v1/chat/completions", json{{"stream", true}, {"script", c.script}}.dump(),
                                         client.sink, true, 30, CallRecord{});
        const auto events = data_events(client.bytes);
        ASSERT_EQ(events.size(), 1u) << client.bytes;
        EXPECT_EQ(json::parse(events[0])["error"]["status_code"], c.status);
        EXPECT_EQ(client.done_calls, 1);
    }
    EXPECT_FALSE(server.is_watchdog_reset()) << "a reply of the child is no reason to reset it";
}

TEST_F(WrappedServerStreaming, ByteStreamRelaysTheBytesUnchanged) {
    stream({{"mode", "bytes"}, {"bytes", 1000}, {"chunk_bytes", 300}}, false);
    ASSERT_EQ(sink.bytes.size(), 1000u);
    for (size_t i = 0; i < sink.bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(sink.bytes[i]), i % 251) << i;
    EXPECT_EQ(sink.done_calls, 1);
    EXPECT_EQ(telemetry_calls, 0) << "byte streams carry no telemetry";
}

// The real front server on a free loopback port, with one route that relays a
// stream of the scripted child to the client.
class StreamThroughFront : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(child.start());
        routed.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string body = req.body;
            res.set_chunked_content_provider("text/event-stream", [this, body](size_t, httplib::DataSink& sink) {
                // The front's connection, as a route's record has it.
                const CallRecord call{.client = ClientProbe::serving()};
                child.forward_streaming_request("/v1/chat/completions", body, sink, true, 30, call);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    relay_ended = true;
                }
                ended.notify_all();
                sink.done();
                return true;
            });
        });
        // A plain forward with the call record every API route opens.
        routed.Post("/plain", [this](const httplib::Request& req, httplib::Response& res) {
            const RouteSpec spec;
            RouteRequest request(req, spec);
            open_call_record(request, nullptr);
            json reply;
            try {
                reply = child.forward_body("/v1/chat/completions", req.body, request.call, 60);
            } catch (const std::exception& e) {
                reply = e.what();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                relay_ended = true;
                forward_reply = reply;
            }
            ended.notify_all();
            res.set_content("{}", "application/json");
        });
        // A post with the request's own call record, which the route cancels
        // itself when asked: the child is not called then.
        routed.Post("/recorded", [this](const httplib::Request& req, httplib::Response& res) {
            const RouteSpec spec;
            RouteRequest request(req, spec);
            open_call_record(request, nullptr);
            std::atomic<bool> cancelled{true};
            if (req.has_param("cancel")) request.call.cancel.cancelled = &cancelled;
            std::string reply;
            const std::optional<json> failure =
                child.post_for_reply("/v1/chat/completions", req.body, 60, reply, request.call);
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({.client = request.call.client, .answered = !failure});
            res.set_content("{}", "application/json");
        });
        front = std::make_unique<testing::LoopbackFront>(routed);
    }

    // The front stops before the members its route uses go.
    void TearDown() override { front.reset(); }

    // A client connection that asked for a stream that follows `script`.
    testing::UniqueFd start_stream(const json& script) {
        auto sock = testing::connect_loopback(front->port());
        const std::string body = json{{"model", "m1"}, {"stream", true}, {"script", script}}.dump();
        EXPECT_TRUE(testing::send_all(sock.get(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" + body));
        return sock;
    }

    bool relay_ends_within(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_for(lock, limit, [this] { return relay_ended; });
    }

    ScriptedServer child;
    RoutedHttpServer routed;
    std::unique_ptr<testing::LoopbackFront> front;
    std::mutex mutex;
    std::condition_variable ended;
    bool relay_ended = false;
    json forward_reply;  // of the last plain forward
    struct Seen {
        const ClientProbe* client;
        bool answered;  // the child answered the post
    };
    std::vector<Seen> records;  // of the recorded posts, in order
};

// Requests served in turn on one kept connection, by the thread that reads
// it, each carry their own call record: a request that cancelled its calls
// leaves the next one's alone, and each record names the connection.
TEST_F(StreamThroughFront, EachRequestOfAKeptConnectionHasItsOwnCallRecord) {
    const std::string body = json{{"model", "m1"}}.dump();
    const auto post = [&body](const std::string& target) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto sock = testing::connect_loopback(front->port());
    for (const char* target : {"/recorded?cancel=1", "/recorded", "/recorded?cancel=1", "/recorded"}) {
        ASSERT_TRUE(testing::send_all(sock.get(), post(target)));
        ASSERT_NE(testing::read_until(sock.get(), "{}").find("200 OK"), std::string::npos) << target;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].answered, i % 2 == 1) << i;
        EXPECT_NE(records[i].client, nullptr) << i;
        EXPECT_EQ(records[i].client, records[0].client) << "one connection, one probe";
    }
}

TEST_F(StreamThroughFront, ClientGoneWhileTheChildIsSilentEndsTheRelayAtOnce) {
    // The child never writes again, so only the client's leaving can end the relay.
    auto sock = start_stream({{"events", 2}, {"hang", "after_first"}});
    ASSERT_NE(testing::read_until(sock.get(), "data: ").find("data: "), std::string::npos);
    sock.reset();
    // Within a second: before the first keep-alive would have found the client gone.
    EXPECT_TRUE(relay_ends_within(std::chrono::milliseconds(1000)));
}

TEST_F(StreamThroughFront, PlainForwardEndsWhenItsClientGoesButNotWhenItOnlyStopsSending) {
    const std::string body = json{{"model", "m1"}, {"script", {{"delay_ms", 1500}}}}.dump();
    const std::string request =
        "POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A client that only closed its sending side waits for the answer: the
    // child's call runs to its end.
    {
        auto sock = testing::connect_loopback(front->port());
        ASSERT_TRUE(testing::send_all(sock.get(), request));
        ::shutdown(sock.get(), SHUT_WR);
        EXPECT_NE(testing::read_until(sock.get(), "{}").find("200 OK"), std::string::npos);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(forward_reply.is_object() && !forward_reply.contains("error")) << forward_reply.dump();
        relay_ended = false;
    }
    // A client that went: the child's call is given up long before its delay.
    {
        const std::string slow = json{{"model", "m1"}, {"script", {{"delay_ms", 30000}}}}.dump();
        auto sock = testing::connect_loopback(front->port());
        ASSERT_TRUE(testing::send_all(sock.get(), "POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                      std::to_string(slow.size()) + "\r\n\r\n" + slow));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sock.reset();
        EXPECT_TRUE(relay_ends_within(std::chrono::seconds(10)));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(forward_reply.dump().find("Request cancelled by client"), std::string::npos) << forward_reply.dump();
    }
}

TEST_F(StreamThroughFront, ClientThatOnlyClosedItsSendingSideGetsTheWholeStream) {
    auto sock = start_stream({{"events", 2}, {"interval_ms", 300}});
    ASSERT_NE(testing::read_until(sock.get(), "data: ").find("data: "), std::string::npos);
    ::shutdown(sock.get(), SHUT_WR);
    const std::string rest = testing::read_until(sock.get(), "data: [DONE]");
    EXPECT_NE(rest.find("\"t1\""), std::string::npos) << rest;
    EXPECT_NE(rest.find("data: [DONE]"), std::string::npos) << rest;
    EXPECT_NE(rest.find(": ping\n\n"), std::string::npos) << "the keep-alive that asked whether it was still there";
    EXPECT_TRUE(relay_ends_within(std::chrono::seconds(30)));
}

TEST(WrappedServerStreamingNotLoaded, WritesOneEventAndEnds) {
    ScriptedServer server;
    RecordingSink client;
    server.forward_streaming_request("/v1/chat/completions", "{}", client.sink, true, 30, CallRecord{});
    const auto events = data_events(client.bytes);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::parse(events[0])["error"]["type"], "model_not_loaded");
    EXPECT_EQ(client.done_calls, 1);
}

}  // namespace
}  // namespace nimbo
