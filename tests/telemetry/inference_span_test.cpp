/*
 * Checks what an InferenceSpan records about a request and what it exports when it finishes. The
 * constructor reads the request JSON and the RequestTelemetryContext, so the tests set the context
 * first. A finishing call then produces one JSON object, which SpanCapture collects. Some tests
 * look at record() on an open span and retire it with mark_loaded(), which exports nothing; others
 * finish the span and inspect the captured JSON. The remaining tests cover the joining of session
 * ids and sha256_hex, whose digests are compared across processes by running this test program
 * again.
 */
#include "server/telemetry/inference_span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped_config.h"
#include "tests/support/span_capture.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using testing::ScopedConfig;
using testing::span_attribute;
using testing::SpanCapture;

// The size is checked separately because the pattern also matches an empty string. Upper-case
// digits are refused.
bool is_hex(const std::string& text, size_t length) {
    return text.size() == length && RE2::FullMatch(text, "[0-9a-f]*");
}

// The request values each test's spans are handed.
class InferenceSpanTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so values set in one test do not reach
    // the next.
    RequestTelemetryContext& context() { return context_; }
    RequestTelemetryContext context_;
};

TEST_F(InferenceSpanTest, ExistsOnlyWhenExportIsOnOrSomebodyListens) {
    ScopedConfig config(json{{"telemetry", {{"enabled", false}}}});
    EXPECT_EQ(start_inference_span("LLM", "chat.completions", "m", json::object(), context()), nullptr);
    // The capture is itself the listener: the same call that returned null above now gives a span
    // although export is still off.
    SpanCapture capture;
    const auto span = start_inference_span("LLM", "chat.completions", "m", json::object(), context());
    ASSERT_NE(span, nullptr);
    // Trace ids are 16 bytes and span ids 8, hence 32 and 16 hex digits.
    EXPECT_TRUE(is_hex(span->trace_id(), 32)) << span->trace_id();
    EXPECT_TRUE(is_hex(span->span_id(), 16)) << span->span_id();
}

TEST_F(InferenceSpanTest, FinishesExactlyOnce) {
    SpanCapture capture;
    {
        InferenceSpan span("LLM", "chat.completions", "m", json::object(), context());
        // The first finishing call decides the status and message; the two after it are ignored,
        // even the one that would report success.
        span.end("first");
        span.end("second");
        span.end_with_response(json::object(), "late", {});
    }
    {
        InferenceSpan span("LLM", "chat.completions", "m", json::object(), context());
        span.end_with_response(json::object(), "answer", {});
        span.end("after the answer");
    }
    {
        InferenceSpan retired("LLM", "chat.completions", "m", json::object(), context());
        // After mark_loaded() the span counts as finished without being exported, so the end()
        // that follows has no effect.
        retired.mark_loaded();
        retired.end("after the load");
    }
    { InferenceSpan dropped("EMBEDDING", "embeddings", "m", json::object(), context()); }
    const std::vector<json> spans = capture.spans();
    // Four spans were made but three exported: the retired one leaves nothing, and the dropped one
    // is finished by its destructor with an error status.
    ASSERT_EQ(spans.size(), 3u);
    // Status code 2 is an error and 1 is success, as in OpenTelemetry. end() gives the former with
    // its text, end_with_response() the latter without a message.
    EXPECT_EQ(spans[0]["status"], json({{"code", 2}, {"message", "first"}}));
    EXPECT_EQ(spans[1]["status"], json({{"code", 1}}));
    EXPECT_EQ(spans[2]["status"], json({{"code", 2}, {"message", "Span destroyed before explicit completion"}}));
    EXPECT_EQ(spans[2]["name"], "embeddings");
}

TEST_F(InferenceSpanTest, TheSpanObjectHasItsFixedShape) {
    SpanCapture capture;
    const auto before = std::chrono::system_clock::now();
    InferenceSpan("LLM", "chat.completions", "m", json::object(), context()).end_with_response(json::object(), "x", {});
    const auto after = std::chrono::system_clock::now();
    const json span = capture.only();
    // Without an incoming parent the member is absent, not empty.
    EXPECT_FALSE(span.contains("parentSpanId"));
    // Kind 2 is a server span in the OpenTelemetry protocol, whose JSON form takes it as an
    // integer.
    EXPECT_EQ(span["kind"], 2);
    EXPECT_TRUE(span["kind"].is_number_integer());
    // The protocol's JSON form writes 64-bit integers as strings, since many JSON readers would
    // round nanosecond counts held as doubles.
    ASSERT_TRUE(span["startTimeUnixNano"].is_string());
    ASSERT_TRUE(span["endTimeUnixNano"].is_string());
    const auto nanos = [](auto t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const long long start = std::stoll(span["startTimeUnixNano"].get<std::string>());
    const long long end = std::stoll(span["endTimeUnixNano"].get<std::string>());
    EXPECT_LE(start, end);
    // The start may lie up to one millisecond before the clock reading taken above; the end gets
    // no such allowance.
    EXPECT_GE(start, nanos(before) - 1'000'000);
    EXPECT_LE(end, nanos(after));
    EXPECT_TRUE(span["attributes"].is_array());
}

// A backend's counts may be any number: large or fractional ones are clamped, and their sum cannot overflow.
TEST_F(InferenceSpanTest, ReadsTokenCountsOfAnyNumberWithoutOverflow) {
    SpanCapture capture;
    // Each row is a usage object and its expected counts. In the second, 3e9 is clamped to
    // 2147483647, 12.9 is cut to 12, and the total is their sum, 2147483659, which needs more than
    // 32 bits. In the third the backend's own total of 7 is kept, although the sum would differ.
    // In the last the string "9" is not a number, so there is no completion count and therefore no
    // total.
    const struct {
        json usage;
        json prompt, completion, total;  // the intValue of each attribute, or null when absent
    } cases[] = {
        {{{"prompt_tokens", 2147483647}, {"completion_tokens", 2147483647}}, 2147483647, 2147483647, 4294967294LL},
        {{{"prompt_tokens", 3e9}, {"completion_tokens", 12.9}}, 2147483647, 12, 2147483659LL},
        {{{"prompt_tokens", 1e300}, {"completion_tokens", 4.5}, {"total_tokens", 7}}, 2147483647, 4, 7},
        {{{"prompt_tokens", 18446744073709551615ULL}, {"completion_tokens", "9"}}, 2147483647, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        InferenceSpan("LLM", "chat.completions", "m", json::object(), context()).end_with_response(c.usage, "x", {});
        // One capture serves the whole table, so the span of the current row is the last one.
        const json span = capture.spans().back();
        // Gives null for an absent attribute, which matches the nullptr entries of the table.
        const auto count = [&](const char* key) {
            const json value = span_attribute(span, key);
            return value.is_object() && value.contains("intValue") ? value["intValue"] : json();
        };
        EXPECT_EQ(count("llm.token_count.prompt"), c.prompt) << c.usage;
        EXPECT_EQ(count("llm.token_count.completion"), c.completion) << c.usage;
        EXPECT_EQ(count("llm.token_count.total"), c.total) << c.usage;
    }
}

TEST_F(InferenceSpanTest, TakesTheIncomingTraceContextAsReceived) {
    SpanCapture capture;
    context().incoming_trace_id = "0af7651916cd43dd8448eb211c80319c";
    InferenceSpan("LLM", "completions", "m", json::object(), context()).end("x");
    // The trace id set earlier is still in the context, so the second span has both values while
    // the first had a trace without a parent.
    context().incoming_parent_span_id = "b7ad6b7169203331";
    InferenceSpan("LLM", "completions", "m", json::object(), context()).end("x");
    const std::vector<json> spans = capture.spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0]["traceId"], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_FALSE(spans[0].contains("parentSpanId"));
    EXPECT_EQ(spans[1]["parentSpanId"], "b7ad6b7169203331");
    // The span id is made anew for each span, even when both belong to one incoming trace.
    EXPECT_NE(spans[0]["spanId"], spans[1]["spanId"]);
}

TEST_F(InferenceSpanTest, SummarisesTheInputByKind) {
    using Messages = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* kind;
        json request;
        // For chats this is the messages array as compact JSON, with keys in alphabetical order
        // because nlohmann::json sorts them, and with é unescaped. A string prompt or embedding
        // input is taken as it is. When the expected member is missing, or a prompt is not a
        // string, the whole request is written out.
        std::string input_text;
        // Pairs of role and content. A role that is missing or not a string becomes empty, and
        // content that is not a string is written as JSON, so null gives "null". The bare "x"
        // stays in the text above but gives no pair here.
        Messages messages;
    } const cases[] = {
        {"LLM",
         {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}, "x", {{"content", nullptr}}})}},
         R"([{"content":"hi","role":"user"},"x",{"content":null}])",
         {{"user", "hi"}, {"", "null"}}},
        {"LLM",
         {{"messages", json::array({{{"role", 7}, {"content", json::array({{{"text", "\u00e9"}}})}}})}},
         R"([{"content":[{"text":"é"}],"role":7}])",
         {{"", R"([{"text":"é"}])"}}},
        {"LLM", {{"prompt", "p"}}, "p", {{"user", "p"}}},
        {"LLM", {{"prompt", 3}}, R"({"prompt":3})", {}},
        {"EMBEDDING", {{"input", "text"}}, "text", {}},
        {"EMBEDDING", {{"input", json::array({"a", "b"})}}, R"(["a","b"])", {}},
        {"EMBEDDING", {{"model", "m"}}, R"({"model":"m"})", {}},
        {"RERANKER", {{"query", "q"}}, R"({"query":"q"})", {}},
    };
    for (const Case& c : cases) {
        InferenceSpan span(c.kind, "op", "m", c.request, context());
        EXPECT_EQ(span.record().input_text, c.input_text) << c.request;
        EXPECT_EQ(span.record().input_messages, c.messages) << c.request;
        // Retired so that the destructor does not finish it as an abandoned span.
        span.mark_loaded();
    }
}

TEST_F(InferenceSpanTest, KeepsOnlyTheLengthAndDigestOfAClassifierText) {
    InferenceSpan with_text("CLASSIFIER", "classify", "m", {{"text", "abc"}}, context());
    // The digest varies from run to run, so only its form can be checked against a literal; the
    // length of "abc" is exact.
    EXPECT_TRUE(RE2::FullMatch(with_text.record().input_text, R"(\[classifier input: 3 chars, sha256=[0-9a-f]{64}\])"))
        << with_text.record().input_text;
    InferenceSpan from_input("CLASSIFIER", "systemone", "m", {{"input", "abc"}}, context());
    // The text may come from either "text" or "input". Equal digests show that the same string was
    // read from both.
    EXPECT_EQ(from_input.record().input_text, with_text.record().input_text);
    // A value that is not a string is treated as empty text: 0 characters, and nothing after the
    // equals sign because sha256_hex("") is empty.
    InferenceSpan without("CLASSIFIER", "classify", "m", {{"text", 5}}, context());
    EXPECT_EQ(without.record().input_text, "[classifier input: 0 chars, sha256=]");
    for (InferenceSpan* span : {&with_text, &from_input, &without}) span->mark_loaded();
}

TEST_F(InferenceSpanTest, CutsInputsToTheAttributeLimit) {
    ScopedConfig config(json{{"telemetry", {{"max_attribute_length", 20}}}});
    const std::string long_text(30, 'a');
    InferenceSpan span("LLM", "chat.completions", "m",
                       {{"user", long_text}, {"session_id", long_text}, {"messages", {{{"content", long_text}}}}},
                       context());
    // The limit includes the marker: "... [TRUNCATED]" takes 15 of the 20 characters, which leaves
    // 5 for the value.
    const std::string cut = "aaaaa... [TRUNCATED]";
    EXPECT_EQ(span.record().user_id, cut);
    EXPECT_EQ(span.record().session_id, cut);
    EXPECT_EQ(span.record().input_text.size(), 20u);
    // The content is cut on its own, from the full 30 characters. Taking it from the already
    // shortened input text would give a different result.
    EXPECT_EQ(span.record().input_messages.at(0).second, cut);
    span.mark_loaded();
}

TEST_F(InferenceSpanTest, ReadsTheRequestValuesOfItsThread) {
    SpanCapture capture;
    context().received_at = std::chrono::steady_clock::now() - std::chrono::microseconds(1900);
    context().api_key = "secret-key";
    context().client_session_id = "client-session";
    context().session_value = "s1";
    context().client_name = "cli";
    // Taken just before the constructor, so the time queued up to here is a lower bound for what
    // the span reports. The 50 ms added below leaves room for a slow machine.
    const auto made = std::chrono::steady_clock::now();
    InferenceSpan span("LLM", "chat.completions", "m", json::object(), context());
    const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(made - context().received_at).count();
    // The client name and the session value from the context are joined with a slash; the separate
    // client_session_id plays no part in this.
    EXPECT_EQ(span.record().session_id, "cli/s1");
    span.end("x");
    const json done = capture.only();
    const json queue_time = span_attribute(done, "nimbo.queue_time_ms");
    ASSERT_TRUE(queue_time.contains("intValue")) << done;
    EXPECT_GE(queue_time["intValue"].get<int>(), queued);
    EXPECT_LE(queue_time["intValue"].get<int>(), queued + 50);
    // The key appears in the span only as its digest. The expected value is computed here because
    // a literal would not match in another run.
    EXPECT_EQ(span_attribute(done, "nimbo.auth_token_hash"), json({{"stringValue", sha256_hex("secret-key")}}));
    EXPECT_EQ(span_attribute(done, "nimbo.client_session_id"), json({{"stringValue", "client-session"}}));
    // The request's own session id wins over the header's.
    InferenceSpan own("LLM", "chat.completions", "m", {{"session_id", "mine"}}, context());
    EXPECT_EQ(own.record().session_id, "mine");
    own.mark_loaded();
}

TEST_F(InferenceSpanTest, TurnsTheScalarMembersOfTheRoutingSummaryIntoAttributes) {
    // Strings, booleans and numbers become attributes under the "llm.route." prefix; the array and
    // the null are passed over. A summary that is empty, not JSON or not an object adds nothing
    // and must not throw.
    const struct {
        std::string summary;
        std::map<std::string, json> attributes;
    } cases[] = {
        {R"({"to":"small","default_used":false,"scores":[1,2],"n":3,"x":null})",
         {{"llm.route.to", "small"}, {"llm.route.default_used", false}, {"llm.route.n", 3}}},
        {"not json", {}},
        {"[1]", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        context().route_summary = c.summary;
        InferenceSpan span("LLM", "chat.completions", "m", json::object(), context());
        span.apply_route_attributes(context());
        // The whole map is compared, so attributes from elsewhere must not be in the record at
        // this point.
        EXPECT_EQ(span.record().attributes, c.attributes) << c.summary;
        span.mark_loaded();
    }
}

TEST(ComposeSessionId, GivesTheSessionMostOfTheRoom) {
    // In the second row, with a limit of 20, the client is cut to "cli", the slash takes one, and
    // the session gets the other 16: one "s" and the 15-character marker. With a limit of 4 the
    // client is dropped altogether, and the session is cut to "sess" without a marker, as there is
    // no room for one.
    const struct {
        std::string client;
        std::string session;
        size_t limit;
        std::string out;
    } cases[] = {
        {"cli", "s1", 20, "cli/s1"},      {"clientab", std::string(30, 's'), 20, "cli/s... [TRUNCATED]"},
        {"", "session", 4, "sess"},       {"client", "", 3, "cli"},
        {"client", "session", 4, "sess"},
    };
    for (const auto& c : cases) {
        const std::string out = compose_session_id(c.client, c.session, c.limit);
        EXPECT_EQ(out, c.out) << c.client << " " << c.session << " " << c.limit;
        EXPECT_LE(out.size(), c.limit);
    }
}

// Run by Sha256Hex.DigestsDifferBetweenRuns in a child process of its own.
TEST(Sha256Hex, PrintsADigestForAnotherRun) {
    // The variable is set only by the parent's command line. In an ordinary run the test skips
    // itself.
    const char* text = std::getenv("NIMBO_PRINT_SHA256_OF");
    if (!text) GTEST_SKIP() << "only run as a child of DigestsDifferBetweenRuns";
    // The prefix lets the parent find the digest among the other lines GoogleTest prints.
    std::printf("digest=%s\n", sha256_hex(text).c_str());
}

// Runs this same program with only the printing test selected, so the child cannot start further
// children. The pid is written out because /proc/self would refer to whichever process resolves
// it, not to this one. The text becomes part of a shell command and must be a single plain word.
std::string digest_of_another_run(const std::string& text) {
    const std::string command = "NIMBO_PRINT_SHA256_OF=" + text + " /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=Sha256Hex.PrintsADigestForAnotherRun 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    // Stays empty if the child printed no digest, so callers have to check the length before they
    // compare.
    std::string digest;
    RE2::PartialMatch(output, "digest=([0-9a-f]*)", &digest);
    return digest;
}

TEST(Sha256Hex, DigestsCompareWithinOneRunOnly) {
    EXPECT_EQ(sha256_hex(""), "");
    const std::string digest = sha256_hex("key");
    EXPECT_TRUE(is_hex(digest, 64)) << digest;
    // Within one process equal inputs give equal digests, which is what lets spans of the same run
    // be matched by them.
    EXPECT_EQ(sha256_hex("key"), digest);
    EXPECT_NE(sha256_hex("key2"), digest);
    // Unsalted SHA-256 of "key".
    EXPECT_NE(digest, "2c70e12b7a0646f92279f427c7b38e7334d8e5389cff167a1dc30e73f826b683");
    const std::string first = digest_of_another_run("key");
    const std::string second = digest_of_another_run("key");
    // Checked first because an empty result from a failed child would also pass the inequality
    // below.
    EXPECT_TRUE(is_hex(first, 64)) << first;
    EXPECT_NE(first, digest);
    // Two children are needed: a difference from this process alone would not show that separate
    // runs differ among themselves.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace nimbo::telemetry
