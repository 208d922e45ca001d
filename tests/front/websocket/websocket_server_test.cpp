/*
 * Drives a WebSocketServer over real loopback connections and checks what clients see: handshake
 * statuses, answers, streamed records and close codes. Most tests start the server through the
 * fixture, connect a WebSocketClient, then act from outside by publishing to the process-wide log
 * hub, emitting spans or calling a recorded session callback. That hub and the span listener
 * registry outlive a test, so markers and sequence numbers tell one run's records from another's.
 * Order matters throughout: a test first waits for proof that the server has handled a
 * subscription, then publishes what the stream should carry. The last test runs the server inside
 * an HttpListener that keeps replacing it.
 */
#include "server/front/websocket/websocket_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/front/http_listener.h"
#include "server/front/upgradable_http_server.h"
#include "server/telemetry/inference_span.h"
#include "server/telemetry/span_listeners.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log_hub.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/websocket_client.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64url;
using testing::ScopedEnv;
using testing::WebSocketClient;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return testing::eventually(condition, limit, 5ms);
}

// Turns every outcome into text, so a comparison that fails shows what arrived: "(none)" for no
// message, the whole dump for a message without an error, and otherwise the error's own text after
// its two type fields are checked.
std::string error_text(const std::optional<json>& message) {
    if (!message || !message->contains("error")) return message ? "(not an error: " + message->dump() + ")" : "(none)";
    EXPECT_EQ((*message)["type"], "error");
    EXPECT_EQ((*message)["error"]["type"], "invalid_request_error");
    return (*message)["error"]["message"].get<std::string>();
}

// The next message of the wanted type, skipping the live log records that
// other logging may interleave.
std::optional<json> next_of_type(WebSocketClient& client, const std::string& type,
                                 std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole search, so a steady flow of other messages cannot extend the
    // wait. Each receive gets the time left, for example 3 s after 2 s of skipped records.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client.receive_json(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!message) return std::nullopt;
        // Messages without a "type", such as bare spans, compare as null here and are skipped.
        // Whatever is skipped is consumed, so a later call cannot find it.
        if ((*message)["type"] == type) return message;
    }
    return std::nullopt;
}

// Text no earlier run of the test left in the process-wide log hub.
std::string unique(const std::string& text) {
    static std::atomic<int> runs{0};
    return text + " #" + std::to_string(++runs);
}

// Once the server answers a message, the connection is established and in
// its tables.
void settle(WebSocketClient& client) {
    // No stream knows the type "probe", so it draws an error and changes nothing. Messages sent
    // before it on the same connection have been handled once that error arrives.
    client.send_json({{"type", "probe"}});
    EXPECT_TRUE(next_of_type(client, "error"));
}

// Once the first bytes of a subscription's answer (its snapshot) arrive, its
// snapshot has been taken.
void settle_after_snapshot_began(WebSocketClient& client) {
    // Polls without reading, so the snapshot's bytes stay in the socket and the client still
    // counts as a reader that has not begun.
    pollfd begun{.fd = client.socket(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&begun, 1, 10000), 1);
}

// Hands the record straight to the hub with the caller's severity. The fixed tag "Test" is what
// the live record is later checked for.
void publish(const std::string& line, log::Severity severity = log::Severity::Info) {
    utils::LogRecordMeta meta;
    meta.severity = severity;
    meta.tag = "Test";
    meta.time = std::chrono::system_clock::now();
    utils::LogHub::instance().publish(meta, line);
}

// The next live record whose line holds the marker text.
std::optional<json> next_entry_with(WebSocketClient& client, const std::string& marker) {
    // Every round starts a fresh 5 s wait, so the limit applies to the gap between records and not
    // to the whole search. Records passed over are gone: look for markers in the order they were
    // published.
    for (;;) {
        auto message = next_of_type(client, "logs.entry");
        if (!message) return std::nullopt;
        if ((*message)["entry"]["line"].get<std::string>().find(marker) != std::string::npos) return message;
    }
}

// The snapshot must have an "entries" member, because a lookup in a const json does not add a
// missing key. Callers check the message type first.
std::vector<std::string> lines_with(const json& snapshot, const std::string& marker) {
    std::vector<std::string> lines;
    for (const json& entry : snapshot["entries"]) {
        const std::string line = entry["line"];
        if (line.find(marker) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

json span_for_session(const std::string& session, const std::string& token_hash = "") {
    // json::array keeps the outer braces a list even with one element, while the inner pairs that
    // begin with a string become objects. The result is a list of key and value attributes.
    json attributes = json::array({{{"key", "nimbo.client_session_id"}, {"value", {{"stringValue", session}}}}});
    if (!token_hash.empty())
        attributes.push_back({{"key", "nimbo.auth_token_hash"}, {"value", {{"stringValue", token_hash}}}});
    return {{"name", "chat"}, {"attributes", attributes}};
}

// The count includes ".", ".." and the descriptor opendir itself holds. These are the same on each
// call, so two counts can be compared though neither is the exact number of open descriptors.
size_t open_descriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// The realtime sessions as the server drives them: every call recorded, and
// each session's send callback kept for the test to call.
class RecordingSessions : public RealtimeSessions {
public:
    std::string create_session(const json& configuration, SendCallback send) override {
        // Takes the lock itself and does not go through record(), since the mutex is not
        // recursive. Storing the callback and the call under one lock means that a test which has
        // seen "create sess_1" can fetch that callback at once.
        std::lock_guard<std::mutex> lock(mutex_);
        // Callbacks are never erased, so the map's size grows with every session and no id is
        // reused: after sess_1 is closed, the next session is still sess_2.
        const std::string id = "sess_" + std::to_string(sends_.size() + 1);
        sends_[id] = std::move(send);
        calls_.push_back("create " + id + " " + configuration.dump());
        return id;
    }
    void update_session(const std::string& id, const json& update) override {
        record("update " + id + " " + update.dump());
    }
    void append_audio(const std::string& id, const std::string& audio) override {
        record("append " + id + " " + audio);
    }
    void commit_audio(const std::string& id) override { record("commit " + id); }
    void clear_audio(const std::string& id) override { record("clear " + id); }
    void close_session(const std::string& id) override { record("close " + id); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    bool called(const std::string& call) {
        // Searches a copy, so the lock is not held during the comparison and the server can go on
        // recording.
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    SendCallback send_of(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Throws for an id not yet created, so wait for its "create" call first. The copy stays
        // callable after the session closes, which the late message test relies on.
        return sends_.at(id);
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // Guards both containers below: the server records calls while the test thread reads them.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, SendCallback> sends_;
};

class WebSocketServerTest : public ::testing::Test {
protected:
    // Port 0 is replaced by a free loopback port, while any other value, -1 included, goes to the
    // server as it is. The ASSERT returns from this helper alone; the calling test goes on.
    void start(WebSocketServer::Options options = {}) {
        options.host = "127.0.0.1";
        if (options.port == 0) options.port = testing::free_loopback_port();
        server_ = std::make_unique<WebSocketServer>(std::move(options));
        ASSERT_TRUE(server_->start());
    }
    std::unique_ptr<WebSocketClient> connect(const std::string& target, const std::vector<std::string>& headers = {},
                                             int receive_buffer = 0) {
        return std::make_unique<WebSocketClient>(server_->port(), target, headers, receive_buffer);
    }
    // Runs after the test body's locals are gone, so clients still open at the end disconnect from
    // a running server.
    void TearDown() override { server_.reset(); }

    std::unique_ptr<WebSocketServer> server_;
};

TEST_F(WebSocketServerTest, UpgradesAreDecidedByPathKeyAndOriginDuringTheHandshake) {
    ScopedEnv api("NIMBARI_API_KEY", "api-key");
    ScopedEnv admin("NIMBARI_ADMIN_API_KEY", std::nullopt);
    // This check would refuse an empty origin, yet the cases without an Origin header are
    // upgraded: it decides only for requests that name an origin.
    start({.origin_check = [](const std::string& origin, const std::string&, const std::string&) {
        return origin == "http://good.example";
    }});
    // 101 upgraded; 401 refused for its key; 0 dropped without an answer.
    const struct {
        std::string target;
        std::vector<std::string> headers;
        // The cases fix an order of precedence. A wrong Authorization header is refused even
        // beside a right api_key in the query. The trace stream upgrades with no key, since it can
        // authenticate by message, but a wrong key still gets 401. An unknown path is dropped even
        // with a valid key, and so is a protocol list that lacks nimbari-realtime.
        int status;
    } cases[] = {
        {"/v1/logs/stream", {"Authorization: Bearer api-key"}, 101},
        {"/v1/logs/stream", {"Authorization: bearer api-key"}, 401},
        {"/logs/stream?api_key=api-key", {}, 101},
        {"/logs/stream?api_key=", {}, 401},
        {"/logs/stream?api_key=api-key", {"Authorization: Bearer wrong"}, 401},
        {"/realtime", {"Sec-WebSocket-Protocol: nimbari-realtime, bearer." + base64url("api-key")}, 101},
        {"/realtime", {"Sec-WebSocket-Protocol: other, bearer." + base64url("api-key")}, 0},
        {"/realtime", {"Sec-WebSocket-Protocol: nimbari-realtime, bearer."}, 401},
        {"/api/v0/realtime", {}, 401},
        {"/traces/stream", {}, 101},
        {"/traces/stream", {"Authorization: Bearer wrong"}, 401},
        {"/v2/realtime", {"Authorization: Bearer api-key"}, 0},
        {"/logs/stream?api_key=api-key", {"Origin: http://evil.example"}, 0},
        {"/logs/stream?api_key=api-key", {"Origin: http://good.example"}, 101},
    };
    for (const auto& c : cases) {
        const auto client = connect(c.target, c.headers);
        EXPECT_EQ(client->status(), c.status) << c.target << " " << ::testing::PrintToString(c.headers) << "\n"
                                              << client->response_head();
    }
    // The key is in the query here, so the name can appear in the response only because the server
    // states the subprotocol it chose.
    const auto chosen = connect("/realtime?api_key=api-key", {"Sec-WebSocket-Protocol: nimbari-realtime"});
    EXPECT_NE(chosen->response_head().find("nimbari-realtime"), std::string::npos) << chosen->response_head();
}

TEST_F(WebSocketServerTest, ClientMessagesAreAnsweredAndTheConnectionStaysOpen) {
    ScopedEnv api("NIMBARI_API_KEY", std::nullopt);
    auto sessions = std::make_shared<RecordingSessions>();
    start({.sessions = sessions});
    const auto realtime = connect("/v1/realtime?model=tiny%20one");
    const auto logs = connect("/logs/stream");
    ASSERT_EQ(realtime->status(), 101);
    ASSERT_EQ(logs->status(), 101);
    // The session is created from the query, percent-decoded: "tiny%20one" becomes "tiny one". The
    // wait is needed because the client can see its 101 before the call is recorded.
    ASSERT_TRUE(wait_for([&] { return sessions->called(R"(create sess_1 {"model":"tiny one"})"); }));
    // Deeper than any message needs, on every kind of stream, the realtime one's session included.
    const std::string deep_session =
        R"({"type":"session.update","session":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}";

    // The deep message nests 600 arrays inside two objects, 602 levels against the 512 allowed, so
    // it is refused as a whole and must leave no update among the recorded calls.
    const struct {
        WebSocketClient& client;
        std::string text;
        std::string answer;  // the error text, "auth.ok", or "" for no answer
    } cases[] = {
        {*realtime, "x", "Invalid JSON: [json.exception.parse_error.101]"},
        {*realtime, "[1]", "Invalid message: expected a JSON object"},
        {*realtime, R"({"type": 7})", "Invalid message: \"type\" must be a string"},
        {*realtime, R"({"no": "type"})", "Unknown message type: "},
        {*realtime, R"({"type": "response.create"})", "Unknown message type: response.create"},
        {*realtime, R"({"type": "logs.subscribe"})", "Unknown message type: logs.subscribe"},
        {*realtime, R"({"type": "input_audio_buffer.append"})", ""},
        {*realtime, R"({"type": "input_audio_buffer.append", "audio": ""})", ""},
        {*realtime, R"({"type": "input_audio_buffer.append", "audio": 5})",
         "Invalid message: \"audio\" must be a string"},
        {*realtime, deep_session, "Invalid JSON: nesting deeper than 512 levels"},
        {*logs, deep_session, "Invalid JSON: nesting deeper than 512 levels"},
        {*realtime, R"({"type": "input_audio_buffer.append", "audio": "AAAA"})", ""},
        {*realtime, R"({"type": "session.update"})", ""},
        {*realtime, R"({"type": "session.update", "session": {"model": "m"}})", ""},
        {*realtime, R"({"type": "input_audio_buffer.commit"})", ""},
        {*realtime, R"({"type": "input_audio_buffer.clear"})", ""},
        {*realtime, R"({"type": "auth", "token": "anything", "client_session_id": 3})",
         "Invalid message: \"client_session_id\" must be a string"},
        {*realtime, R"({"type": "auth", "token": "anything"})", "auth.ok"},
        {*logs, R"({"type": "session.update"})", "Expected logs.subscribe message"},
        {*logs, R"({"type": "logs.subscribe", "after_seq": "x"})", "Invalid message: \"after_seq\" must be a number"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.client.send_text(c.text));
        // A message with no answer is followed by one whose answer is known,
        // so nothing can come in its place.
        if (c.answer.empty()) c.client.send_text(R"({"type": "probe"})");
        // For a case with no answer, the next error has to be the probe's. An unwanted error for
        // the case itself would arrive first and fail the comparison below.
        const auto answer = next_of_type(c.client, c.answer == "auth.ok" ? "auth.ok" : "error");
        const std::string expected = c.answer.empty() ? (&c.client == logs.get() ? "Expected logs.subscribe message"
                                                                                 : "Unknown message type: probe")
                                                      : c.answer;
        if (c.answer == "auth.ok") {
            EXPECT_TRUE(answer) << c.text;
        } else {
            // Compares the beginning only, so the JSON library's detail after "parse_error.101]"
            // is not pinned down.
            EXPECT_EQ(error_text(answer).rfind(expected, 0), 0u) << c.text << " got " << error_text(answer);
        }
    }
    // The full list also proves what was not called: refused messages left no trace, and an append
    // with missing or empty audio reached no session. An update without a "session" member arrives
    // as an empty object.
    EXPECT_EQ(sessions->calls(), (std::vector<std::string>{
                                     R"(create sess_1 {"model":"tiny one"})", "append sess_1 AAAA", "update sess_1 {}",
                                     R"(update sess_1 {"model":"m"})", "commit sess_1", "clear sess_1"}));
    realtime->close();
    EXPECT_TRUE(wait_for([&] { return sessions->called("close sess_1"); }));
}

TEST_F(WebSocketServerTest, SpanStreamWaitsForAuthAndSeesOnlyItsSpans) {
    ScopedEnv api("NIMBARI_API_KEY", "api-key");
    ScopedEnv admin("NIMBARI_ADMIN_API_KEY", "admin-key");
    start();
    const auto user = connect("/spans/stream");
    ASSERT_EQ(user->status(), 101);
    // The upgrade alone must not register a listener; that happens with authentication.
    EXPECT_FALSE(telemetry::has_span_listeners()) << "no authenticated span stream yet";
    user->send_json({{"type", "session.update"}});
    EXPECT_EQ(error_text(user->receive_json()), "Unauthorized. Please authenticate first by sending an auth message.");
    // A token that is not empty takes precedence, so the right api_key beside it does not help. In
    // the next message the token is empty, so api_key is used, and its "Bearer " prefix is
    // accepted.
    user->send_json({{"type", "auth"}, {"token", "wrong"}, {"api_key", "api-key"}});
    EXPECT_EQ(error_text(user->receive_json()), "Invalid API key");
    user->send_json({{"type", "auth"}, {"token", ""}, {"api_key", "Bearer api-key"}});
    EXPECT_EQ(user->receive_json(), json({{"type", "auth.ok"}}));
    // Checked without waiting: the listener must already be registered when the client reads
    // auth.ok, or spans emitted right after it would be lost.
    ASSERT_TRUE(telemetry::has_span_listeners());

    const auto admin_stream = connect("/v1/spans/stream", {"Authorization: Bearer admin-key"});
    ASSERT_EQ(admin_stream->status(), 101);
    // Spans are not replayed here, so the admin stream has to be in the server's tables before the
    // first one is emitted.
    settle(*admin_stream);
    const std::string api_hash = telemetry::sha256_hex("api-key");
    // The span of the other key goes first. If the filter let it through, it would be the first
    // message the user's stream receives, in place of s-api.
    telemetry::emit_span(span_for_session("s-admin", telemetry::sha256_hex("admin-key")));
    telemetry::emit_span(span_for_session("s-api", api_hash));

    // The API key's stream sees its own span only; the admin sees both.
    const auto seen = user->receive_json();
    ASSERT_TRUE(seen);
    // The span was emitted with a token hash attribute. The exact comparison shows that the hash
    // picks the receivers and is removed before the span is sent.
    EXPECT_EQ(*seen,
              json({{"name", "chat"},
                    {"attributes", {{{"key", "nimbo.client_session_id"}, {"value", {{"stringValue", "s-api"}}}}}}}));
    EXPECT_EQ(admin_stream->receive_json().value_or(json())["attributes"][0]["value"]["stringValue"], "s-admin");
    EXPECT_EQ(admin_stream->receive_json().value_or(json())["attributes"][0]["value"]["stringValue"], "s-api");
    EXPECT_FALSE(user->receive(200ms)) << "a span of another key";

    user->close();
    admin_stream->close();
    EXPECT_TRUE(wait_for([] { return !telemetry::has_span_listeners(); }));
    // A key given with the upgrade authenticates the stream at once, so the listener returns
    // without an auth message.
    const auto again = connect("/spans/stream?api_key=api-key");
    EXPECT_TRUE(wait_for([] { return telemetry::has_span_listeners(); }));
}

TEST_F(WebSocketServerTest, LogStreamSendsItsSnapshotThenEachNewRecordOnce) {
    start();
    publish("snapshot-marker 1");
    publish("snapshot-marker 2");
    const auto client = connect("/logs/stream");
    ASSERT_EQ(client->status(), 101);
    client->send_json({{"type", "logs.subscribe"}});
    // Live records of other threads never come ahead of the snapshot.
    const auto snapshot = client->receive_json();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ((*snapshot)["type"], "logs.snapshot");
    const auto lines = lines_with(*snapshot, "snapshot-marker");
    // At least two, not exactly two: the hub is shared by the whole process, and an earlier run
    // may have left the same markers. The last one must still be this run's second record.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.back().find("snapshot-marker 2"), std::string::npos);

    publish("live-marker A");
    const auto live = next_entry_with(*client, "live-marker A");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["entry"]["tag"], "Test");
    EXPECT_EQ((*live)["entry"]["severity"], "Info");
    const uint64_t last = (*live)["entry"]["seq"];

    // A second subscription replaces the first: a snapshot from its bound, and no record twice.
    client->send_json({{"type", "logs.subscribe"}, {"after_seq", last}});
    const auto second = next_of_type(*client, "logs.snapshot");
    ASSERT_TRUE(second);
    // The bound is exclusive: the record numbered after_seq itself is not sent again.
    for (const json& entry : (*second)["entries"]) EXPECT_GT(entry["seq"].get<uint64_t>(), last);
    publish("live-marker B");
    publish("live-marker C");
    EXPECT_TRUE(next_entry_with(*client, "live-marker B"));
    // If the first subscription were still active, "live-marker B" would arrive a second time and
    // stand here in place of C.
    const auto after_b = next_of_type(*client, "logs.entry");
    ASSERT_TRUE(after_b);
    EXPECT_NE((*after_b)["entry"]["line"].get<std::string>().find("live-marker C"), std::string::npos)
        << after_b->dump();
}

// A snapshot of many long records goes out frame by frame as it is made:
// the message reads as the JSON library writes it whole, every record in
// order with its own bytes (quotes, escapes, broken UTF-8 replaced), and
// another connection is answered while it goes out.
TEST_F(WebSocketServerTest, ALargeSnapshotIsTheWholeMessageMadeAsItGoesOut) {
    start();
    const std::string marker = unique("snapshot-bytes");
    std::vector<std::string> lines;
    for (int i = 0; i < 1500; ++i) {
        // Each line holds what a JSON writer has to treat specially: quotes, a backslash, a
        // control character and two bytes that are not valid UTF-8.
        std::string line = marker + " " + std::to_string(i) + " \"quoted\" back\\slash \x01 \xFF\xFE ";
        // Adds 0 to 2400 bytes of filler, so record lengths vary and frame boundaries fall at
        // different places within them: i = 6 adds 2400 times 'g', i = 7 adds none.
        line.resize(line.size() + static_cast<size_t>(i % 7) * 400, static_cast<char>('a' + i % 26));
        lines.push_back(line);
        publish(line);
    }
    const auto client = connect("/logs/stream");
    client->send_json({{"type", "logs.subscribe"}});
    // Connects before the first client has read anything, so the handshake has to be answered
    // while that client's snapshot is still unread.
    const auto other = connect("/logs/stream");
    EXPECT_EQ(other->status(), 101);
    const std::optional<std::string> raw = client->receive(30s);
    ASSERT_TRUE(raw);
    const json snapshot = json::parse(*raw, nullptr, false);
    ASSERT_EQ(snapshot["type"], "logs.snapshot");
    // Parsing and dumping again gives the library's own compact form with sorted keys. Equality
    // therefore pins the key order, spacing and escapes of the message the server builds piece by
    // piece.
    EXPECT_EQ(*raw, snapshot.dump(-1, ' ', false, json::error_handler_t::replace));
    std::vector<std::string> seen = lines_with(snapshot, marker);
    ASSERT_EQ(seen.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The original still has its invalid bytes, so it needs the replace handler. The received
        // line has already been through it and can be dumped with the default one.
        const std::string expected = json(lines[i]).dump(-1, ' ', false, json::error_handler_t::replace);
        ASSERT_EQ(json(seen[i]).dump(), expected) << i;
    }
    uint64_t previous = 0;
    for (const json& entry : snapshot["entries"]) {
        EXPECT_GT(entry["seq"].get<uint64_t>(), previous);
        previous = entry["seq"];
    }
}

TEST_F(WebSocketServerTest, DebugRecordsReachAStreamOnlyWhileTheLevelIsDebug) {
    start();
    const std::string secret = unique("user said: open sesame");
    // The severity is process-wide. The debug record is published while Debug is on, so the hub
    // keeps it, and the level is lowered before anyone subscribes.
    log::replace_sinks({}, log::Severity::Debug);
    publish(secret, log::Severity::Debug);
    log::replace_sinks({}, log::Severity::Info);
    const auto client = connect("/logs/stream");
    client->send_json({{"type", "logs.subscribe"}});
    const auto at_info = next_of_type(*client, "logs.snapshot");
    ASSERT_TRUE(at_info);
    EXPECT_TRUE(lines_with(*at_info, secret).empty());
    publish("user said: abracadabra", log::Severity::Debug);
    publish("info-marker after the debug record");
    // The debug record was published first; if it were streamed at Info, it would be the entry
    // found here.
    const auto next = next_of_type(*client, "logs.entry");
    ASSERT_TRUE(next);
    EXPECT_NE((*next)["entry"]["line"].get<std::string>().find("info-marker"), std::string::npos) << next->dump();

    log::replace_sinks({}, log::Severity::Debug);
    client->send_json({{"type", "logs.subscribe"}});
    const auto at_debug = next_of_type(*client, "logs.snapshot");
    // Lowers the level before the assertions, since a failing ASSERT returns from the test and
    // would leave Debug on for the tests that follow.
    log::replace_sinks({}, log::Severity::Info);
    ASSERT_TRUE(at_debug);
    // The kept record appears now, so the earlier snapshot withheld it according to the level at
    // that moment; it had not been discarded.
    EXPECT_EQ(lines_with(*at_debug, secret).size(), 1u);
}

TEST_F(WebSocketServerTest, FragmentsMakeOneMessageAndAnOversizedOneClosesWith1009) {
    WsLimits limits;
    limits.max_message_bytes = 4096;
    start({.limits = limits});
    const auto client = connect("/logs/stream");
    // The cuts fall inside the JSON, one of them in the middle of "logs.subscribe", so no fragment
    // can be parsed alone.
    ASSERT_TRUE(client->send_fragments({R"({"type":)", R"("logs.subsc)", R"(ribe"})"}));
    EXPECT_TRUE(next_of_type(*client, "logs.snapshot"));
    client->send_json({{"type", "probe"}});
    EXPECT_EQ(error_text(next_of_type(*client, "error")), "Expected logs.subscribe message")
        << "the fragments were dispatched once";

    // Each fragment is under the 4096 byte limit, but the second brings the message to 6000. The
    // limit therefore applies to the assembled size.
    ASSERT_TRUE(client->send_fragments({std::string(3000, ' '), std::string(3000, ' '), "{}"}));
    EXPECT_EQ(client->wait_closed(), 1009);
}

// Three connections each leave 3000 bytes of a message unfinished where
// all may hold 8000 together: the one whose bytes would pass that is closed
// with 1009, whichever the server read last, and the others' messages,
// once ended, are answered.
TEST_F(WebSocketServerTest, UnfinishedMessagesPastTheirTotalCloseTheConnectionThatWouldPassIt) {
    WsLimits limits;
    limits.max_message_bytes = 4096;
    limits.max_total_received_bytes = 8000;
    start({.limits = limits});
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect("/logs/stream"));
        ASSERT_EQ(clients.back()->status(), 101);
        // The final argument leaves the message unfinished. Each part is below the 4096 limit for
        // one message; two together hold about 6000 bytes, within the shared 8000, and a third
        // would make about 9000.
        ASSERT_TRUE(clients.back()->send_fragments(
            {R"({"type":"logs.subscribe","padding":")", std::string(3000 - 37, 'x')}, false));
    }
    std::vector<WebSocketClient*> open;
    size_t closed = 0;
    for (const auto& client : clients) {
        // A connection that stays open uses up the full 500 ms and does not report 1009, which
        // puts it among those whose message is finished below.
        if (client->wait_closed(500ms) == 1009) {
            ++closed;
        } else {
            open.push_back(client.get());
        }
    }
    EXPECT_EQ(closed, 1u);
    for (WebSocketClient* client : open) {
        // Closes the padding string and the object, so the text becomes a valid subscription. Its
        // snapshot shows that the bytes held so far survived the other connection's closing.
        ASSERT_TRUE(client->finish_fragments({R"("})"}));
        EXPECT_TRUE(next_of_type(*client, "logs.snapshot"));
    }
}

TEST_F(WebSocketServerTest, AReaderThatFallsBehindIsClosedWith1008WhileAnotherStreamGoesOn) {
    testing::LogCapture capture;
    WsLimits limits;
    limits.max_queued_bytes = 256 * 1024;
    start({.limits = limits});
    const auto slow = connect("/logs/stream", {}, 4096);
    const auto fast = connect("/logs/stream");
    // No record has a higher number than this bound, so the snapshot holds no history. The bound
    // does not hold back live records, which still flow.
    slow->send_json({{"type", "logs.subscribe"}, {"after_seq", std::numeric_limits<uint64_t>::max()}});
    fast->send_json({{"type", "logs.subscribe"}, {"after_seq", std::numeric_limits<uint64_t>::max()}});
    ASSERT_TRUE(next_of_type(*fast, "logs.snapshot"));
    // The slow reader never reads; the fast one takes every batch before the next.
    const std::string padding(4096, 'x');
    int published = 0;
    bool overflowed = false;
    for (int batch = 0; batch < 400 && !overflowed; ++batch) {
        // A batch is about 64 KiB, a quarter of the queue limit. The fast reader, which catches up
        // after each batch, stays below it, while the slow reader's unread batches add up.
        for (int i = 0; i < 16; ++i) publish("flood " + std::to_string(published++) + " " + padding);
        for (int i = published - 16; i < published; ++i)
            ASSERT_TRUE(next_entry_with(*fast, "flood " + std::to_string(i) + " ")) << i;
        // Overflow is detected through the server's log line, because reading from the slow client
        // would drain its queue and undo the condition. The number of batches needed depends on
        // socket buffers, hence the generous bound of 400.
        overflowed = capture.contains("with 1008: its reader fell behind");
    }
    ASSERT_TRUE(overflowed) << published << " records published";
    publish("after the overflow");
    EXPECT_TRUE(next_entry_with(*fast, "after the overflow"));
    EXPECT_EQ(slow->wait_closed(10s), 1008);
}

// Readers that subscribe one after another while the log turns over, none
// reading until all have (so that their snapshots share what they can), and
// once past all the log kept: each gets every record from its snapshot's
// first on, once and in order, its snapshot ending where its live records begin.
TEST_F(WebSocketServerTest, SnapshotsTakenWhileTheLogTurnsOverHoldEveryRecordOnce) {
    WsLimits limits;
    // The queue limits are far above what this test sends, so no reader is closed for falling
    // behind while it waits its turn.
    limits.max_queued_bytes = 256 * 1024 * 1024;
    limits.max_total_queued_bytes = 1024 * 1024 * 1024;
    start({.limits = limits});
    // The trailing space ends the run number, so run 1 does not match the lines of run 10, and the
    // record's index begins right after the marker.
    const std::string marker = unique("turn") + " ";
    const std::string padding(100, 'p');
    size_t published = 0;
    const auto publish_more = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) publish(marker + std::to_string(published++) + " " + padding);
    };
    publish_more(3000);
    // The readers subscribe after 3000, 3500, 4500, 4510, 10510, 12010 and 12010 records. The 6000
    // exceed the hub's history, so the fifth snapshot shares no record with the fourth; the 0
    // gives the last two readers the same range.
    const size_t rounds[] = {500, 1000, 10, 6000, 1500, 0, 800};
    std::vector<std::unique_ptr<WebSocketClient>> readers;
    std::vector<size_t> published_at;
    for (const size_t more : rounds) {
        readers.push_back(connect("/logs/stream", {}, 4096));
        readers.back()->send_json({{"type", "logs.subscribe"}});
        // Without this wait, records published next could fall into the snapshot, and published_at
        // would no longer be its exact end.
        settle_after_snapshot_began(*readers.back());
        published_at.push_back(published);
        publish_more(more);
    }
    const auto index_of = [&](const std::string& line) -> std::optional<size_t> {
        if (!line.starts_with(marker)) return std::nullopt;
        // stoul stops at the space before the padding, so "12 ppp" gives 12. Lines without this
        // run's marker have no index and are left out of the sequence.
        return std::stoul(line.substr(marker.size()));
    };
    for (size_t r = 0; r < readers.size(); ++r) {
        const auto snapshot = next_of_type(*readers[r], "logs.snapshot", 30s);
        ASSERT_TRUE(snapshot) << r;
        std::vector<size_t> seen;
        uint64_t last_seq = 0;
        // Other tests' debug records may lie between: numbers only rise.
        for (const json& entry : (*snapshot)["entries"]) {
            EXPECT_GT(entry["seq"].get<uint64_t>(), last_seq) << r;
            last_seq = entry["seq"];
            if (const auto index = index_of(entry["line"])) seen.push_back(*index);
        }
        ASSERT_FALSE(seen.empty()) << r;
        // The first reader subscribed after 3000 records, numbered from 0, so its snapshot must
        // end with 2999.
        EXPECT_EQ(seen.back() + 1, published_at[r]) << r << ": the snapshot ends with the records before it";
        // The snapshot may reach back no further than the history limit: with 5000 records kept,
        // the reader that subscribed at 10510 can begin at 5510 at the earliest.
        EXPECT_GE(seen.front() + utils::LogHub::kHistoryLimit, published_at[r]) << r;
        while (seen.back() + 1 < published) {
            const auto live = next_of_type(*readers[r], "logs.entry", 30s);
            ASSERT_TRUE(live) << r << " after " << seen.back();
            // last_seq carries over from the snapshot, so a live record that the snapshot already
            // held fails here.
            EXPECT_GT((*live)["entry"]["seq"].get<uint64_t>(), last_seq) << r;
            last_seq = (*live)["entry"]["seq"];
            if (const auto index = index_of((*live)["entry"]["line"])) seen.push_back(*index);
        }
        // Neighbours must differ by exactly one, which rules out gaps, repeats and reordering,
        // also across the step from snapshot to live records.
        for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << r << " at " << i;
    }
}

// Readers that stop reading under a flood and then leave, some as their
// queues pass the limit: whatever state a queue was in, the server goes on
// (under the sanitizers, a handle used after its connection closed fails here).
TEST_F(WebSocketServerTest, ReadersThatLeaveUnderAFloodLeaveNothingBehind) {
    WsLimits limits;
    limits.max_queued_bytes = 64 * 1024;
    start({.limits = limits});
    const std::string padding(2048, 'x');
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<WebSocketClient>> readers;
        for (int i = 0; i < 4; ++i) {
            readers.push_back(connect("/logs/stream", {}, 4096));
            readers.back()->send_json(
                {{"type", "logs.subscribe"}, {"after_seq", std::numeric_limits<uint64_t>::max()}});
        }
        // The probe is answered after the subscription sent before it, so all four streams are
        // live when the flood begins.
        for (auto& reader : readers) settle(*reader);
        std::thread flood([&] {
            // About 128 KiB per reader, twice the queue limit, so queues can overflow while
            // clients are disconnecting.
            for (int i = 0; i < 64; ++i) publish("flood " + std::to_string(i) + " " + padding);
        });
        // Half leave at once, half after their queues overflowed.
        for (size_t i = 0; i < readers.size(); i += 2) readers[i].reset();
        flood.join();
        readers.clear();
    }
    const auto after = connect("/logs/stream");
    after->send_json({{"type", "logs.subscribe"}, {"after_seq", std::numeric_limits<uint64_t>::max()}});
    ASSERT_TRUE(next_of_type(*after, "logs.snapshot"));
    publish("after the readers left");
    EXPECT_TRUE(next_entry_with(*after, "after the readers left"));
}

TEST_F(WebSocketServerTest, ALateMessageForAClosedConnectionReachesNoNewOne) {
    auto sessions = std::make_shared<RecordingSessions>();
    start({.sessions = sessions});
    auto first = connect("/realtime");
    ASSERT_TRUE(wait_for([&] { return sessions->called("create sess_1 {}"); }));
    const SendCallback late = sessions->send_of("sess_1");
    late({{"type", "to-first"}});
    EXPECT_EQ(first->receive_json(), json({{"type", "to-first"}}));
    first->close();
    // Frees the client before the wait, so the server sees the connection end and closes the
    // session; the callback kept in "late" outlives both.
    first.reset();
    ASSERT_TRUE(wait_for([&] { return sessions->called("close sess_1"); }));

    // The new connection may well get the closed one's descriptor.
    const auto second = connect("/realtime");
    ASSERT_TRUE(wait_for([&] { return sessions->called("create sess_2 {}"); }));
    // Sent ahead of the second session's own message: if it were routed by a reused descriptor, it
    // would be the first thing the second client reads.
    late({{"type", "transcript of the first"}});
    sessions->send_of("sess_2")({{"type", "to-second"}});
    EXPECT_EQ(second->receive_json(), json({{"type", "to-second"}}));
}

TEST_F(WebSocketServerTest, HandedOverSocketsAreServedAndStopEndsEveryConnection) {
    // Counted before the server exists, so its listening socket and internal descriptors are part
    // of the comparison at the end.
    const size_t descriptors = open_descriptors();
    start();
    testing::LoopbackListener front;
    // The client constructors below complete their handshakes on this thread, so accepting and
    // handing over has to happen on another. A socket the server adopts is its own to close.
    std::thread hand_over([&] {
        for (int i = 0; i < 2; ++i) {
            const int socket = ::accept4(front.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            EXPECT_TRUE(server_->adopt_socket(socket));
        }
    });
    WebSocketClient adopted(front.port, "/v1/logs/stream");
    WebSocketClient other(front.port, "/v0/traces/stream");
    hand_over.join();
    ASSERT_EQ(adopted.status(), 101) << adopted.response_head();
    ASSERT_EQ(other.status(), 101);
    adopted.send_json({{"type", "logs.subscribe"}, {"after_seq", 0}});
    EXPECT_TRUE(next_of_type(adopted, "logs.snapshot"));
    const auto direct = connect("/realtime");
    ASSERT_EQ(direct->status(), 101);

    server_->stop();
    // Stopping twice must be harmless.
    server_->stop();
    // Covers adopted and directly accepted connections alike: each must be seen to close.
    for (WebSocketClient* client : {&adopted, &other, direct.get()}) EXPECT_NE(client->wait_closed(), -1);
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(server_->adopt_socket(spare)) << "a stopped server leaves the socket with the caller";
    ::close(spare);
    // All descriptors of the test's own are released before counting, so any difference left would
    // come from the server.
    adopted.close();
    other.close();
    direct->close();
    front.release();
    server_.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(WebSocketServerTest, PicksItsOwnPortFrom9000) {
    // The fixture replaces only 0, so -1 reaches the server and makes it search for a port itself.
    start({.port = -1});
    EXPECT_GE(server_->port(), WebSocketServer::kFirstAutomaticPort);
    EXPECT_LE(server_->port(), WebSocketServer::kFirstAutomaticPort + 999);
    EXPECT_EQ(connect("/realtime")->status(), 101);
}

// The listener replaces its WebSocket server on every change of the WebSocket
// port; records and spans keep arriving from other threads meanwhile, and
// every call into a replaced server must find it whole.
TEST(WebSocketRebind, StreamsSurviveRebindsWhileRecordsAndSpansFlow) {
    ScopedEnv api("NIMBARI_API_KEY", std::nullopt);
    ScopedEnv admin("NIMBARI_ADMIN_API_KEY", std::nullopt);
    testing::ScopedTempDir dir;
    json settings = ConfigFile::load(dir.str());
    settings["port"] = testing::free_loopback_port();
    settings["host"] = "127.0.0.1";
    settings["websocket_port"] = testing::free_loopback_port();
    RuntimeConfig config(settings);
    // The shutdown callback captures this pointer by reference, because the listener it will point
    // to is still being built when the options are made.
    HttpListener* raw = nullptr;
    auto listener = std::make_unique<HttpListener>(HttpListener::Options{
        .config = &config,
        .mount_routes = [](RoutedHttpServer&) {},
        .on_shutdown = [&raw] { raw->stop(); },
        .websocket_factory =
            [](Router*, const std::string& host, int port) {
                // Called for each rebind, so every port gets a new server object, held by
                // shared_ptr.
                return std::make_shared<WebSocketServer>(WebSocketServer::Options{.host = host, .port = port});
            },
    });
    raw = listener.get();
    std::thread run([raw] { raw->start(); });
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    // The order is fixed: producers end first, then the listener is asked to stop, its thread is
    // joined, and only then is the object destroyed, because that thread runs inside it.
    auto finish = [&] {
        done = true;
        for (std::thread& producer : producers) producer.join();
        raw->request_stop(true);
        run.join();
        listener.reset();
    };
    // A failing ASSERT returns from the test, and destroying a thread that is still joinable ends
    // the process. The guard joins them all on that path.
    utils::ScopeExit end(finish);
    const int http_port = settings["port"];
    ASSERT_TRUE(wait_for([&] { return raw->websocket_port() > 0 && testing::connect_loopback(http_port); }));

    // Steady streams, not floods: a reader that falls behind is closed by design.
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because it changes while the thread runs; the rest is shared by
        // reference and outlives the producers, which finish() joins.
        producers.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                publish("producer " + std::to_string(t) + " record " + std::to_string(i));
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    producers.emplace_back([&] {
        while (!done) {
            telemetry::emit_span(span_for_session("rebind"));
            std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 6; ++round) {
        // One stream through the HTTP port's hand-off, one on the WebSocket port.
        WebSocketClient logs(http_port, "/v1/logs/stream");
        // The port is read anew each round because the previous rebind moved it.
        WebSocketClient spans(raw->websocket_port(), "/spans/stream?client_session_id=rebind");
        ASSERT_EQ(logs.status(), 101) << "round " << round;
        ASSERT_EQ(spans.status(), 101) << "round " << round;
        // Live records only: a snapshot of the hub's 5000 costs seconds under the sanitizers.
        logs.send_json({{"type", "logs.subscribe"}, {"after_seq", std::numeric_limits<uint64_t>::max()}});
        // Waits for a live record and a span before the rebind, so both streams are known to be
        // active when their server is replaced.
        ASSERT_TRUE(next_of_type(logs, "logs.entry")) << "round " << round;
        ASSERT_TRUE(spans.receive_json()) << "round " << round;
        config.apply_set_request({{"websocket_port", testing::free_loopback_port()}},
                                 [&](const json&) { raw->rebind(); });
        // The replaced server must end its connections on both paths, the handed-over one
        // included, so that clients notice and can reconnect.
        EXPECT_NE(logs.wait_closed(10s), -1) << "round " << round;
        EXPECT_NE(spans.wait_closed(10s), -1) << "round " << round;
    }
    // Dismissed so that finish() runs once, by hand: the threads cannot be joined twice, and the
    // check below needs every server gone.
    end.dismiss();
    finish();
    EXPECT_FALSE(telemetry::has_span_listeners());
}

}  // namespace
}  // namespace nimbo
