#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/router/router.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"

using nimbo::CallRecord;
using nimbo::ModelType;
using nimbo::StreamingProxy;
using nimbo::WrappedServer;
using nimbo::testing::BackendScript;
using nimbo::testing::CollectingSink;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestKindServer;
using nlohmann::json;

namespace {

using ChatKind = TestKindServer<>;

// A harness whose "chat" recipe relays the script's stream.
struct ChatHarness : RouterHarness {
    ChatHarness() {
        kinds["chat"] = [](std::shared_ptr<BackendScript> script) { return std::make_unique<ChatKind>(script); };
        add("m", ModelType::Llm, "chat");
    }
    ChatKind& chat_backend() { return dynamic_cast<ChatKind&>(*router->find_server("m")); }
};

std::string chunk(const std::string& content) {
    return "data: " +
           json{{"object", "chat.completion.chunk"}, {"choices", {{{"delta", {{"content", content}}}}}}}.dump() +
           "\n\n";
}

TEST(RouterTextGeneration, PlainOperationsReturnTheBackendsAnswerUnchanged) {
    ChatHarness h;
    h.load("m");
    const json request = {{"model", "m"}, {"messages", json::array()}};
    CallRecord call;
    EXPECT_EQ(h.router->chat_completion(request, call)["op"], "chat_completion");
    EXPECT_EQ(h.router->completion(request, call)["op"], "completion");
    EXPECT_EQ(h.router->responses(request, call)["op"], "responses");
    EXPECT_EQ(h.router->chat_completion({{"model", "other"}}, call)["error"]["type"], "model_not_loaded");
}

// A reply's usage counts for the server its request went to: the one its
// name resolved to at dispatch, which recording by the name right after the
// reply finds too; a model unloaded or renamed before the record still
// counts for the server that answered. Every kind, parsed or passed on.
TEST(RouterTextGeneration, AReplyNamesTheServerItsRequestWentTo) {
    struct Case {
        const char* name;
        std::string requested;
        std::function<void(ChatHarness&)> before_record;
    };
    const auto nothing = [](ChatHarness&) {};
    const std::vector<Case> cases = {
        {"its own name", "m", nothing},
        {"a bare name the catalog scopes", "Tiny", nothing},
        {"a model not loaded", "other", nothing},
        {"no name", "", nothing},
        {"a model unloaded before the record", "m", [](ChatHarness& h) { h.router->unload_model("m"); }},
        {"a name resolving elsewhere by the record", "n",
         [](ChatHarness& h) {
             h.add("user.n", ModelType::Llm, "chat");
             h.load("user.n");
         }},
    };
    const nimbo::TextKind kinds[] = {nimbo::TextKind::Chat, nimbo::TextKind::Completion, nimbo::TextKind::Responses};
    StreamingProxy::TelemetryData usage;
    usage.input_tokens = 12;
    usage.output_tokens = 5;
    usage.prompt_tokens = 12;
    usage.time_to_first_token = 0.25;
    usage.tokens_per_second = 40;
    for (const Case& c : cases) {
        for (const nimbo::TextKind kind : kinds) {
            for (const bool pass_on : {true, false}) {
                // Recorded by name at dispatch (the reference) and by the reply's server afterwards.
                ChatHarness by_name;
                ChatHarness by_reply;
                for (ChatHarness* h : {&by_name, &by_reply}) {
                    h->add("user.Tiny", ModelType::Llm, "chat");
                    h->add("n", ModelType::Llm, "chat");
                    for (const char* model : {"m", "user.Tiny", "n"}) h->load(model);
                }
                // As the routes do, an error answer records nothing.
                const json request = {{"model", c.requested}, {"messages", json::array()}};
                nimbo::CallRecord call{.may_pass_on = pass_on};
                const nimbo::TextReply named = by_name.router->text_reply(kind, request, call);
                if (!named.answer.contains("error")) by_name.router->record_model_usage(c.requested, usage);
                c.before_record(by_name);
                nimbo::CallRecord replied{.may_pass_on = pass_on};
                const nimbo::TextReply reply = by_reply.router->text_reply(kind, request, replied);
                c.before_record(by_reply);
                if (!reply.answer.contains("error")) by_reply.router->record_model_metrics(*reply.served_by, usage);
                // The answers differ only in the test servers' serial numbers.
                EXPECT_EQ(reply.answer.value("op", ""), named.answer.value("op", "")) << c.name;
                EXPECT_EQ(!reply.served_by || reply.served_by->model_name.empty(), reply.answer.contains("error"))
                    << c.name;
                EXPECT_EQ(by_reply.router->stats_json(), by_name.router->stats_json()) << c.name;
                EXPECT_EQ(by_reply.router->performance_stats_json(), by_name.router->performance_stats_json())
                    << c.name;
            }
        }
    }
}

// Two chats served in turn by one thread: each backend call is handed the
// cancel flag of its own record, and a record without one hands none.
TEST(RouterTextGeneration, EachChatIsHandedTheCancelFlagOfItsOwnRecord) {
    RouterHarness h;
    h.add("plain");
    h.load("plain");
    std::atomic<bool> first_flag{false};
    std::atomic<bool> second_flag{false};
    CallRecord first{.cancel = {.cancelled = &first_flag}};
    CallRecord second{.cancel = {.cancelled = &second_flag}};
    CallRecord without;
    const json request = {{"model", "plain"}};
    h.router->chat_completion(request, first);
    EXPECT_EQ(h.script("plain")->chat_cancel, &first_flag);
    h.router->chat_completion(request, second);
    EXPECT_EQ(h.script("plain")->chat_cancel, &second_flag);
    h.router->chat_completion(request, without);
    EXPECT_EQ(h.script("plain")->chat_cancel, nullptr);
}

TEST(RouterTextGeneration, StreamReachesTheClientAndIsRecorded) {
    ChatHarness h;
    h.load("m");
    auto script = h.script("m");
    script->stream_chunks = {chunk("Hello"), chunk(" [DONE] world"), "data: [DONE]\n\n"};
    script->stream_telemetry.input_tokens = 12;
    script->stream_telemetry.output_tokens = 3;
    // The second chunk comes 300 ms after the first; the live rate covers both.
    json live_during;
    int chunks = 0;
    script->after_chunk = [&] {
        if (++chunks == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (chunks == 2) live_during = h.router->performance_stats_json()["live"];
    };

    CollectingSink out;
    h.router->chat_completion_stream(json{{"model", "m"}, {"stream", true}}.dump(), out.sink, out.call);

    EXPECT_EQ(out.written, script->stream_chunks[0] + script->stream_chunks[1] + script->stream_chunks[2]);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(h.chat_backend().streamed_path, "/v1/chat/completions");
    EXPECT_EQ(live_during["active_requests"], 1);
    // 5 + 13 ASCII bytes are 4.5 estimated tokens over at least 0.3 s.
    const double rate = live_during["estimated_tokens_per_second"];
    EXPECT_GT(rate, 0.0);
    EXPECT_LE(rate, 4.5 / 0.3);
    const json stats = h.router->performance_stats_json();
    EXPECT_EQ(stats["request_count_total"], 1);
    EXPECT_EQ(stats["input_tokens_total"], 12);
    EXPECT_EQ(stats["live"]["active_requests"], 0);
    const json per_model = h.router->stats_json()["model_metrics"];
    ASSERT_EQ(per_model.size(), 1u);
    EXPECT_EQ(per_model[0]["model_name"], "m");
    EXPECT_EQ(per_model[0]["telemetry"]["output_tokens"], 3);
}

// A route that read the body's model already passes it: the stream, its
// dispatch and its record are those of a body read whole, loaded model or not.
TEST(RouterTextGeneration, AStreamGivenItsModelGoesAsOneThatReadsItFromTheBody) {
    for (const std::string model : {"m", "gone"}) {
        std::string written[2];
        for (const bool given : {false, true}) {
            ChatHarness h;
            h.load("m");
            h.script("m")->stream_chunks = {chunk("Hello"), "data: [DONE]\n\n"};
            CollectingSink out;
            const std::string body = json{{"max_tokens", 4}, {"model", model}, {"stream", true}}.dump();
            h.router->chat_completion_stream(body, out.sink, out.call, given ? &model : nullptr);
            EXPECT_TRUE(out.done) << model << given;
            EXPECT_EQ(h.router->performance_stats_json()["request_count_total"], model == "m" ? 1 : 0) << model;
            if (model == "m") {
                EXPECT_EQ(h.chat_backend().streamed_body, body) << given;
            }
            written[given] = out.written;
        }
        EXPECT_EQ(written[1], written[0]) << model;
    }
}

// Streams served in turn on one thread, as one kept connection's are: each
// relay is handed its own stream's tee, the sink it writes to, and the record
// holds none once its stream has ended.
TEST(RouterTextGeneration, EachStreamIsHandedItsOwnTeeAndTheRecordKeepsNone) {
    ChatHarness h;
    h.load("m");
    h.script("m")->stream_chunks = {chunk("Hello"), "data: [DONE]\n\n"};
    CollectingSink out;
    for (int round = 0; round < 2; ++round) {
        h.chat_backend().streamed_tee = nullptr;
        h.router->chat_completion_stream(R"({"model": "m"})", out.sink, out.call);
        EXPECT_NE(h.chat_backend().streamed_tee, nullptr) << round;
        EXPECT_EQ(out.call.tee, nullptr) << round;
    }
    const std::string stream = chunk("Hello") + "data: [DONE]\n\n";
    EXPECT_EQ(out.written, stream + stream);
    // A record without a stream of the router's hands the backend no tee.
    nimbo::CallRecord plain;
    httplib::DataSink sink;
    sink.write = [](const char*, size_t) { return true; };
    sink.done = [] {};
    h.chat_backend().forward_streaming_request("/v1/chat/completions", "{}", sink, true, 0, plain, {});
    EXPECT_EQ(h.chat_backend().streamed_tee, nullptr);
}

TEST(RouterTextGeneration, StreamPathsAndFailedStreams) {
    ChatHarness h;
    h.load("m");
    CollectingSink completion;
    h.router->completion_stream(R"({"model": "m"})", completion.sink, completion.call);
    EXPECT_EQ(h.chat_backend().streamed_path, "/v1/completions");
    CollectingSink responses;
    h.router->responses_stream(R"({"model": "m"})", responses.sink, responses.call);
    EXPECT_EQ(h.chat_backend().streamed_path, "/v1/responses");
    EXPECT_EQ(h.router->performance_stats_json()["request_count_total"], 2);

    // A stream whose relay reports an error records nothing.
    h.script("m")->stream_telemetry.error = "backend went away";
    CollectingSink failed;
    h.router->chat_completion_stream(R"({"model": "m"})", failed.sink, failed.call);
    EXPECT_EQ(h.router->performance_stats_json()["request_count_total"], 2);

    // No model, or an unparsable body: one error event from the dispatch, and the stream ends.
    CollectingSink unloaded;
    h.router->chat_completion_stream(R"({"model": "gone"})", unloaded.sink, unloaded.call);
    EXPECT_NE(unloaded.written.find("No model loaded: gone"), std::string::npos) << unloaded.written;
    EXPECT_TRUE(unloaded.done);
    CollectingSink garbled;
    h.router->chat_completion_stream("{not json", garbled.sink, garbled.call);
    EXPECT_NE(garbled.written.find("No model specified in request"), std::string::npos) << garbled.written;
    EXPECT_EQ(h.router->performance_stats_json()["live"]["active_requests"], 0);
}

}  // namespace
