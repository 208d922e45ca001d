// Plain (non-streamed) chat, completion and Responses replies over HTTP from
// a llama.cpp model whose child is the scripted backend: a reply the server
// would not change goes to the client as the child's bytes, and every reply
// answers and records its usage as the parsed reply did before, which the
// debug log level, where replies are parsed to be logged, still shows.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/routes/openai/text/text_routes.h"
#include "server/utils/log.h"
#include "tests/support/log_capture.h"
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
        serve(nimbo::register_openai_text_routes);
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
        Answer before;
        {
            const nimbo::testing::LogCapture debug_level;
            before = ask(c.path, request);
        }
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
        EXPECT_EQ(now.body, c.passed_on ? c.child_body : before.body) << c.name;
        if (c.passed_on) {
            EXPECT_EQ(now.status, 200) << c.name;
        }
    }
}
