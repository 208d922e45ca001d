/*
 * Drives inference requests through a router with a scripted backend and checks the telemetry span
 * that each one leaves behind. SpanHarness loads a model "m" whose backend answers the embedding,
 * reranking, classification and systemone calls as well as chat. A SpanCapture has to exist before
 * the request runs, since the test reads the finished span from it afterwards. What a span shows
 * comes from three sources: the request body, the CallRecord passed with the call, and the answer
 * or stream telemetry scripted for the backend.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/router/router.h"
#include "server/telemetry/inference_span.h"
#include "tests/support/router_harness.h"
#include "tests/support/span_capture.h"
#include "tests/support/test_backend_kinds.h"

using nimbo::CallRecord;
using nimbo::ModelType;
using nimbo::testing::AnswersClassification;
using nimbo::testing::AnswersEmbeddings;
using nimbo::testing::AnswersReranking;
using nimbo::testing::AnswersSystemOne;
using nimbo::testing::BackendScript;
using nimbo::testing::CollectingSink;
using nimbo::testing::RouterHarness;
using nimbo::testing::span_attribute;
using nimbo::testing::SpanCapture;
using nimbo::testing::TestKindServer;
using nlohmann::json;

namespace {

using AllKinds = TestKindServer<AnswersEmbeddings, AnswersReranking, AnswersClassification, AnswersSystemOne>;

// The steps of the constructor depend on each other: add names the kind "every", so its factory is
// registered first, and load can only start a model that was added.
struct SpanHarness : RouterHarness {
    SpanHarness() {
        kinds["every"] = [](std::shared_ptr<BackendScript> s) { return std::make_unique<AllKinds>(s); };
        add("m", ModelType::Llm, "every");
        load("m");
    }
};

// Builds one server-sent event holding a chunk with a single choice. The nested braces make
// choices an array of one object, and the blank line at the end closes the event.
std::string chat_chunk(const json& delta) {
    return "data: " + json{{"object", "chat.completion.chunk"}, {"choices", {{{"delta", delta}}}}}.dump() + "\n\n";
}

TEST(RouterSpans, EveryInferenceEndsInOneSpanOfItsKind) {
    SpanHarness h;
    // One body serves every call in the table: input is there for the embedding style calls and
    // messages for the chat style ones.
    const json request = {{"model", "m"}, {"input", "x"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    // Each row pairs a router call with the span name, kind and attribute key expected for it. The
    // plain and streamed forms of a chat share the name chat.completions, so streaming does not
    // show in the name.
    const struct {
        std::function<void()> call;
        const char* name;
        const char* kind;
        const char* backend_key;
    } cases[] = {
        {[&] { h.router->embeddings(request, nimbo::CallRecord::none()); }, "embeddings", "EMBEDDING",
         "embedding.backend"},
        {[&] { h.router->reranking(request, nimbo::CallRecord::none()); }, "reranking", "RERANKER", "reranker.backend"},
        {[&] { h.router->classify(request, nimbo::CallRecord::none()); }, "classify", "CLASSIFIER",
         "classifier.backend"},
        {[&] { h.router->systemone(request, nimbo::CallRecord::none()); }, "systemone", "CLASSIFIER",
         "classifier.backend"},
        {[&] {
             nimbo::CallRecord call;
             h.router->chat_completion(request, call);
         },
         "chat.completions", "LLM", "llm.backend"},
        {[&] {
             nimbo::CallRecord call;
             h.router->completion(request, call);
         },
         "completions", "LLM", "llm.backend"},
        {[&] {
             // A CollectingSink carries its own call record next to the sink, so each streamed row
             // starts with a fresh one.
             CollectingSink out;
             h.router->chat_completion_stream(request.dump(), out.sink, out.call);
         },
         "chat.completions", "LLM", "llm.backend"},
        {[&] {
             CollectingSink out;
             h.router->completion_stream(request.dump(), out.sink, out.call);
         },
         "completions", "LLM", "llm.backend"},
        {[&] {
             CollectingSink out;
             h.router->responses_stream(request.dump(), out.sink, out.call);
         },
         "responses", "LLM", "llm.backend"},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the spans of earlier rows out, so only() has just this
        // call's span to return.
        SpanCapture capture;
        c.call();
        const json span = capture.only();
        EXPECT_EQ(span["name"], c.name);
        // Code 1 marks success; the failure test below expects code 2 together with a message.
        EXPECT_EQ(span["status"], json({{"code", 1}})) << span;
        EXPECT_EQ(span_attribute(span, "openinference.span.kind"), json({{"stringValue", c.kind}})) << c.name;
        EXPECT_EQ(span_attribute(span, c.backend_key), json({{"stringValue", "every"}})) << c.name;
    }
}

TEST(RouterSpans, APlainChatSpanCarriesItsSettingsUsageAndAnswer) {
    SpanHarness h;
    SpanCapture capture;
    nimbo::CallRecord call;
    h.router->chat_completion({{"model", "m"}, {"messages", json::array()}, {"temperature", 0.5}, {"max_tokens", 9}},
                              call);
    const json span = capture.only();
    EXPECT_EQ(span_attribute(span, "llm.config.temperature"), json({{"doubleValue", 0.5}}));
    EXPECT_EQ(span_attribute(span, "llm.config.max_tokens"), json({{"intValue", 9}}));
    // The request states no token counts, so 5 and 7 have to come from the backend's side of the
    // call.
    EXPECT_EQ(span_attribute(span, "llm.token_count.prompt"), json({{"intValue", 5}}));
    EXPECT_EQ(span_attribute(span, "llm.token_count.total"), json({{"intValue", 7}}));
    EXPECT_EQ(span_attribute(span, "llm.recipe"), json({{"stringValue", "every"}}));
}

// The text and the tool call are put together from the chunks, while counts and timings come from
// the script's stream telemetry. No chunk carries a count, so 12 and 3 can only have come from the
// telemetry.
TEST(RouterSpans, AStreamedChatSpanCarriesTheStreamsOutputToolCallsAndTimings) {
    SpanHarness h;
    auto script = h.script("m");
    // The second tool call chunk has no id and belongs to the first through index 0. Their
    // argument pieces, {"a": and 1}, must join in order to {"a":1}.
    script->stream_chunks = {
        chat_chunk({{"reasoning_content", "plan"}}),
        chat_chunk({{"content", "Hel"}}),
        chat_chunk({{"content", "lo"}}),
        chat_chunk({{"tool_calls",
                     {{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":"}}}}}}}),
        chat_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "1}"}}}}}}}),
        "data: [DONE]\n\n"};
    script->stream_telemetry.input_tokens = 12;
    script->stream_telemetry.output_tokens = 3;
    // 0.25 is exact in binary, so the comparison of the JSON values below needs no tolerance.
    script->stream_telemetry.time_to_first_token = 0.25;
    script->stream_telemetry.tokens_per_second = 40;
    SpanCapture capture;
    CollectingSink out;
    h.router->chat_completion_stream(json{{"model", "m"}, {"stream", true}}.dump(), out.sink, out.call);
    const json span = capture.only();
    // The reasoning is placed before the answer inside think tags, and the pieces Hel and lo
    // follow as one word.
    EXPECT_EQ(span_attribute(span, "llm.output_messages.0.message.content"),
              json({{"stringValue", "<think>\nplan\n</think>\nHello"}}));
    const std::string call = "llm.output_messages.0.message.tool_calls.0.tool_call.";
    EXPECT_EQ(span_attribute(span, call + "id"), json({{"stringValue", "call_1"}}));
    EXPECT_EQ(span_attribute(span, call + "function.arguments"), json({{"stringValue", "{\"a\":1}"}}));
    EXPECT_EQ(span_attribute(span, "llm.token_count.prompt"), json({{"intValue", 12}}));
    EXPECT_EQ(span_attribute(span, "llm.token_count.completion"), json({{"intValue", 3}}));
    EXPECT_EQ(span_attribute(span, "llm.performance.time_to_first_token"), json({{"doubleValue", 0.25}}));
    EXPECT_EQ(span_attribute(span, "llm.performance.tokens_per_second"), json({{"doubleValue", 40.0}}));
}

// Chats and a classification served in turn by one thread: each span reads the
// record of its own request, and one made for no request reads nothing.
TEST(RouterSpans, EachSpanReadsTheRecordOfItsOwnRequest) {
    SpanHarness h;
    SpanCapture capture;
    const json request = {{"model", "m"}, {"messages", json::array()}};
    nimbo::CallRecord first;
    first.telemetry.client_session_id = "first";
    first.telemetry.incoming_trace_id = "0af7651916cd43dd8448eb211c80319c";
    // The route summary is JSON held as text; its collection member shows up in the span as
    // llm.route.collection.
    first.telemetry.route_summary = R"({"collection":"picker"})";
    nimbo::CallRecord second;
    second.telemetry.client_session_id = "second";
    second.telemetry.incoming_trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    nimbo::CallRecord none;
    h.router->chat_completion(request, first);
    h.router->chat_completion(request, second);
    // The second record is used for two requests of different kinds, so spans 1 and 2 must carry
    // the same trace id and session.
    h.router->classify(request, second);
    h.router->chat_completion(request, none);
    const std::vector<json> spans = capture.spans();
    // An assertion that stops the test, because the lines below index spans 0 to 3.
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0]["traceId"], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(span_attribute(spans[0], "nimbo.client_session_id"), json({{"stringValue", "first"}}));
    EXPECT_EQ(span_attribute(spans[0], "llm.route.collection"), json({{"stringValue", "picker"}}));
    for (const size_t i : {1, 2}) {
        EXPECT_EQ(spans[i]["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736") << i;
        EXPECT_EQ(span_attribute(spans[i], "nimbo.client_session_id"), json({{"stringValue", "second"}})) << i;
        // The thread served the first record just before, so a collection here would mean that its
        // route summary had leaked into a later span.
        EXPECT_TRUE(span_attribute(spans[i], "llm.route.collection").is_null()) << i;
    }
    // Without an incoming trace id the span gets a trace of its own, not the one last seen on this
    // thread.
    EXPECT_NE(spans[3]["traceId"], spans[1]["traceId"]);
    EXPECT_TRUE(span_attribute(spans[3], "nimbo.client_session_id").is_null());
}

// A failure can reach the span in four ways: an error answer with a message, one without, an
// exception, and an error in the stream telemetry. All end in status code 2 with a text.
TEST(RouterSpans, AFailedInferenceEndsItsSpanWithTheFailure) {
    SpanHarness h;
    h.add("plain");
    h.load("plain");
    nimbo::CallRecord call;
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] {
             // The script is changed inside the call, not while the table is built. All rows exist
             // before the first one runs, so setting it earlier would leave only the last answer
             // in place.
             h.script("plain")->answer = [](nimbo::WrappedServer&) -> json {
                 return {{"error", {{"message", "context too long"}}}};
             };
             h.router->chat_completion({{"model", "plain"}}, call);
         },
         "context too long"},
        {[&] {
             // This error has a code but no message, so the span falls back to a general text.
             h.script("plain")->answer = [](nimbo::WrappedServer&) -> json { return {{"error", {{"code", 1}}}}; };
             h.router->chat_completion({{"model", "plain"}}, call);
         },
         "Request failed"},
        {[&] {
             h.script("plain")->answer = [](nimbo::WrappedServer&) -> json { throw std::runtime_error("child died"); };
             // The exception still reaches the caller. It is caught here so that the loop can go
             // on to read the span, which holds the text of what().
             EXPECT_ANY_THROW(h.router->chat_completion({{"model", "plain"}}, call));
         },
         "child died"},
        {[&] {
             // A stream has no answer object to inspect, so its failure is taken from the error
             // text in the telemetry, even though the call itself returns normally.
             h.script("m")->stream_telemetry.error = "backend went away";
             CollectingSink out;
             h.router->chat_completion_stream(R"({"model": "m"})", out.sink, out.call);
         },
         "backend went away"},
    };
    for (const auto& c : cases) {
        SpanCapture capture;
        c.call();
        EXPECT_EQ(capture.only()["status"], json({{"code", 2}, {"message", c.message}}));
    }
}

}  // namespace
