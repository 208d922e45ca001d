// Plain (non-streamed) chat, completion and Responses replies over HTTP from
// a llama.cpp model whose child is the scripted backend: a reply the server
// would not change goes to the client as the child's bytes, and every reply
// answers and records its usage as the parsed reply of the plain paths does,
// at the debug log level exactly as at the info level.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/request_middleware.h"
#include "server/fast_paths.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/utils/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scripted_llamacpp_routes.h"

using nlohmann::json;

namespace {

struct Answer {
    int status = 0;
    std::string body;
    json metrics;  // the usage record's fields after the request
    int records = 0;
};

class PlainRepliesTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    PlainRepliesTest() {
        add_model("tiny");
        serve(nimbo::register_openai_text_routes, /*through_front=*/true);
        load("tiny");
    }

    Answer ask(const std::string& path, const json& request) {
        const int before = harness_.router->performance_stats_json()["request_count_total"];
        const auto reply = post(path, request);
        EXPECT_TRUE(reply) << path;
        if (!reply) return {};
        json metrics = harness_.router->performance_stats_json();
        const int records = metrics["request_count_total"].get<int>() - before;
        for (const char* total :
             {"request_count_total", "input_tokens_total", "output_tokens_total", "prompt_tokens_total",
              "cache_tokens_total", "live", "routing_decisions_total", "routing_switches_total"})
            metrics.erase(total);
        return {reply->status, reply->body, metrics, records};
    }
};

json request_for(const std::string& path, const std::string& model) {
    if (path == "/v1/completions") return {{"model", model}, {"prompt", "hi"}};
    if (path == "/v1/responses") return {{"model", model}, {"input", "hi"}};
    return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

struct Case {
    const char* name;
    std::string path;
    std::string child_body;
    bool passed_on;  // the client gets the child's bytes
};

const std::string kChat =
    R"({"choices":[{"finish_reason":"length","index":0,"message":{"role":"assistant","content":"caf\u00e9 \/ \"x\""}}],)"
    R"( "created":1735000000,"model":"tiny","system_fingerprint":"b1-x","object":"chat.completion",)"
    R"("usage":{"completion_tokens":16,"prompt_tokens":12,"total_tokens":28,"prompt_tokens_details":{"cached_tokens":3}},)"
    R"("id":"chatcmpl-1","timings":{"cache_n":3,"prompt_n":9,"prompt_ms":1.25,"predicted_n":16,)"
    R"("predicted_ms":20.5,"predicted_per_second":780.487804878}})";
const std::string kCompletion =
    R"({"choices":[{"text":" t","index":0,"logprobs":null,"finish_reason":"length"}],"created":1,)"
    R"("model":"tiny","object":"text_completion","usage":{"completion_tokens":1,"prompt_tokens":2,)"
    R"("total_tokens":3},"id":"cmpl-1","timings":{"prompt_n":2,"prompt_ms":0.5,"predicted_n":1,)"
    R"("predicted_per_second":1e3}})";
const std::string kResponses =
    R"({"completed_at":1,"created_at":1,"id":"resp_1","model":"tiny","object":"response","output":[],)"
    R"("status":"completed","usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9,)"
    R"("input_tokens_details":{"cached_tokens":0}}})";

std::string with_model(std::string body, const std::string& model) {
    const std::string from = R"("model":"tiny")";
    return body.replace(body.find(from), from.size(), model);
}

}  // namespace

TEST_F(PlainRepliesTest, RepliesNothingWouldChangeGoOnAsTheChildsBytesAndAllAnswerAsTheParsedReplyDid) {
    const std::string chat = "/v1/chat/completions";
    const std::vector<Case> cases = {
        {"a chat reply", chat, kChat, true},
        {"with white space around it", chat, " \r\n" + kChat + "\n\t ", true},
        {"with a byte order mark", chat, "\xEF\xBB\xBF" + kChat, false},
        {"with a NUL byte and more after it", chat, kChat + std::string("\0 more", 6), false},
        {"naming no model", chat, with_model(kChat, R"("other":1)"), true},
        {"with odd usage values", chat,
         R"({"model":"tiny","usage":{"prompt_tokens":"12","completion_tokens":true,"decoding_speed_tps":2.5},)"
         R"("timings":{"prompt_n":1.9,"cache_n":false,"prompt_ms":-3}})",
         true},
        {"with usage inside a response object", chat,
         R"({"response":{"usage":{"output_tokens":5,"input_tokens":4}},"choices":[],"timings":{"prompt_ms":2}})", true},
        {"without usage", chat, R"({"model":"tiny","choices":[]})", true},
        {"naming another model", chat, with_model(kChat, R"("model":"the-child's-alias")"), false},
        {"naming the model twice", chat, with_model(kChat, R"("model":"tiny","model":"other")"), false},
        {"naming a model that is no string", chat, with_model(kChat, R"("model":["tiny"])"), false},
        {"with an error", chat, R"({"model":"tiny","error":{"message":"boom","type":"server_error"}})", false},
        {"with a null error", chat, R"({"model":"tiny","error":null,"choices":[]})", false},
        {"that is no JSON", chat, "not json", false},
        {"that is cut short", chat, kChat.substr(0, 100), false},
        {"with a lone surrogate", chat, with_model(kChat, R"("model":"t\ud800")"), false},
        {"that is an array", chat, "[" + kChat + "]", false},
        {"a completion", "/v1/completions", kCompletion, true},
        {"a completion without choices", "/v1/completions", R"({"model":"tiny","usage":{"prompt_tokens":1}})", false},
        {"a completion naming another model", "/v1/completions", with_model(kCompletion, R"("model":"x")"), false},
        {"a Responses reply", "/v1/responses", kResponses, true},
        {"a Responses reply with a null error", "/v1/responses",
         with_model(kResponses, R"("model":"tiny","error":null)"), false},
    };
    ASSERT_FALSE(nimbo::log::should_log(nimbo::log::Severity::Debug));
    for (const Case& c : cases) {
        script_child("tiny", {{"body", c.child_body}, {"content_type", "application/json"}});
        const json request = request_for(c.path, "tiny");
        const Answer now = ask(c.path, request);
        // Logging at any level leaves the path as it is: the same bytes, records and usage.
        {
            nimbo::testing::LogCapture debug_level;
            const Answer debug = ask(c.path, request);
            EXPECT_EQ(debug.status, now.status) << c.name;
            EXPECT_EQ(debug.body, now.body) << c.name;
            EXPECT_EQ(debug.records, now.records) << c.name;
            EXPECT_EQ(debug.metrics, now.metrics) << c.name;
            if (c.child_body == kChat) {
                EXPECT_TRUE(debug_level.contains("Message content: caf")) << debug_level.text();
            }
        }
        ctx_.plain_paths = true;
        const Answer before = ask(c.path, request);
        ctx_.plain_paths = false;
        EXPECT_EQ(now.status, before.status) << c.name;
        const json now_json = json::parse(now.body, nullptr, false);
        if (now_json.is_discarded()) {
            EXPECT_EQ(now.body, before.body) << c.name;
        } else {
            EXPECT_EQ(now_json, json::parse(before.body, nullptr, false)) << c.name;
        }
        EXPECT_EQ(now.records, before.records) << c.name;
        EXPECT_EQ(now.metrics, before.metrics) << c.name;
        // The parsed reply is written back in the library's own form.
        EXPECT_EQ(now.body, c.passed_on && nimbo::kFastPaths ? c.child_body : before.body) << c.name;
        if (c.passed_on) {
            EXPECT_EQ(now.status, 200) << c.name;
        }
    }
}

namespace {

// The chat route behind the front's middleware, asked over a socket of its
// own, so the reply is read as the client gets it: its head line for line.
class PlainReplyOnTheWireTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    PlainReplyOnTheWireTest() {
        add_model("tiny");
        middleware_.install(http_);
        serve(nimbo::register_openai_text_routes, /*through_front=*/true);
        load("tiny");
    }

    // The head and body of the reply to a chat with `headers` added, read off
    // one connection: Content-Length bytes after the head.
    std::string ask(const std::string& headers) {
        const std::string body = request_for("/v1/chat/completions", "tiny").dump();
        const nimbo::utils::UniqueFd sock = nimbo::testing::connect_loopback(port());
        EXPECT_TRUE(sock);
        if (!sock) return "";
        EXPECT_TRUE(nimbo::testing::send_all(sock.get(),
                                             "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Type: application/json\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body));
        std::string reply = nimbo::testing::read_until(sock.get(), "\r\n\r\n");
        const size_t head_end = reply.find("\r\n\r\n");
        const size_t length_at = reply.find("Content-Length: ");
        if (head_end == std::string::npos || length_at == std::string::npos) return reply;
        const size_t length = std::stoul(reply.substr(length_at + 16));
        char buffer[4096];
        while (reply.size() < head_end + 4 + length) {
            const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply;
    }

    nimbo::RequestMiddleware middleware_{nullptr, &registry_};
};

// Each of `text`'s "{name}" replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

}  // namespace

// The whole reply of a plain chat as it goes out (status, every header in
// its place, body), the records it leaves and its usage figures, for a reply
// passed on, the same reply parsed on the plain paths and one the server
// answers itself, asked with and without an origin, a private network
// request, a session header and a closing connection.
TEST_F(PlainReplyOnTheWireTest, TheReplyItsRecordsAndItsUsageAreWrittenAsTheyAlwaysWere) {
    nimbo::testing::ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    const std::string kCors =
        "Access-Control-Allow-Headers: Content-Type, Authorization, X-Client-Session-Id, X-Account-Session-Id, "
        "mcp-protocol-version, traceparent, Mcp-Session-Id\r\n"
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n";
    struct Ask {
        const char* name;
        std::string headers;
        std::string head;  // {status}, {cors} and {length} stand for their values
    };
    const Ask asks[] = {
        {"plain", "",
         "HTTP/1.1 {status}\r\n{cors}Content-Length: {length}\r\nContent-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=5\r\nVary: Origin\r\n\r\n"},
        {"from an allowed origin", "Origin: http://localhost:3000\r\n",
         "HTTP/1.1 {status}\r\n{cors}Access-Control-Allow-Origin: http://localhost:3000\r\n"
         "Content-Length: {length}\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5, max=5\r\n"
         "Vary: Origin\r\n\r\n"},
        {"asking for the private network",
         "Origin: http://localhost:3000\r\nAccess-Control-Request-Private-Network: true\r\n",
         "HTTP/1.1 {status}\r\n{cors}Access-Control-Allow-Origin: http://localhost:3000\r\n"
         "Access-Control-Allow-Private-Network: true\r\nContent-Length: {length}\r\n"
         "Content-Type: application/json\r\nKeep-Alive: timeout=5, max=5\r\nVary: Origin\r\n\r\n"},
        {"with a session", "X-Session-Id: s-1\r\nX-Client-Name: c-1\r\n",
         "HTTP/1.1 {status}\r\n{cors}Content-Length: {length}\r\nContent-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=5\r\nVary: Origin\r\n\r\n"},
        {"closing", "Connection: close\r\n",
         "HTTP/1.1 {status}\r\n{cors}Connection: close\r\nContent-Length: {length}\r\n"
         "Content-Type: application/json\r\nVary: Origin\r\n\r\n"},
    };
    struct Reply {
        const char* name;
        std::string child_body;
        std::string status;
        std::string body;
        std::string records;
        int usage_records;
        int input_tokens;
        int output_tokens;
        bool plain_paths;  // asked on the plain paths, which parse every reply
    };
    // The plain paths write the parsed reply again, in the library's own form.
    const std::string parsed_chat = nlohmann::json::parse(kChat).dump();
    const std::string kChatRecords =
        "Telemetry: Inference completed: model=tiny, tokens=25 (in=9, out=16), ttft=0.00s, tps=780.49\n"
        "Server: POST /v1/chat/completions - 200 OK\n";
    const std::string kError = R"({"model":"tiny","error":{"message":"boom","type":"server_error"}})";
    const Reply replies[] = {
        {"passed on", kChat, "200 OK", nimbo::kFastPaths ? kChat : parsed_chat, kChatRecords, 1, 9, 16, false},
        {"parsed on the plain paths", kChat, "200 OK", parsed_chat, kChatRecords, 1, 9, 16, true},
        {"an error", kError, "500 Internal Server Error",
         R"({"error":{"message":"boom","type":"server_error"},"model":"tiny"})",
         "Server: POST /v1/chat/completions - 500 Internal Server Error: Backend returned error: "
         "{\"message\":\"boom\",\"type\":\"server_error\"}\n",
         0, 0, 0, false},
    };
    for (const Reply& r : replies) {
        script_child("tiny", {{"body", r.child_body}, {"content_type", "application/json"}});
        ctx_.plain_paths = r.plain_paths;
        for (const Ask& a : asks) {
            const nlohmann::json before = harness_.router->performance_stats_json();
            auto capture = std::make_shared<nimbo::testing::CaptureSink>();
            nimbo::log::replace_sinks({capture}, nimbo::log::Severity::Info);
            const std::string reply = ask(a.headers);
            nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
            const nlohmann::json after = harness_.router->performance_stats_json();
            const std::string expected =
                filled(a.head,
                       {{"{status}", r.status}, {"{cors}", kCors}, {"{length}", std::to_string(r.body.size())}}) +
                r.body;
            EXPECT_EQ(reply, expected) << r.name << ", " << a.name;
            std::string records;
            for (const auto& record : capture->records())
                if (record.tag == "Server" || record.tag == "Telemetry")
                    records += record.tag + ": " + record.message + "\n";
            EXPECT_EQ(records, r.records) << r.name << ", " << a.name;
            const auto added = [&](const char* total) { return after[total].get<int>() - before[total].get<int>(); };
            EXPECT_EQ(added("request_count_total"), r.usage_records) << r.name << ", " << a.name;
            EXPECT_EQ(added("input_tokens_total"), r.input_tokens) << r.name << ", " << a.name;
            EXPECT_EQ(added("output_tokens_total"), r.output_tokens) << r.name << ", " << a.name;
        }
    }
}
