/*
 * Runs the relay that turns a backend's OpenAI event stream into newline-delimited Ollama objects,
 * with a scripted backend on one side and a recording client on the other. The relay calls one
 * function to map each chunk and another to build the last line from the token counts. The tests
 * compare the client's bytes exactly, then look at the number of writes, the end-of-stream calls
 * and the log. They cover split input, token counts, errors sent inside the stream, unusable lines
 * and a client that goes away.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"
#include "tests/support/log_capture.h"
#include "tests/support/stream_script.h"

using nimbo::testing::RecordingSink;
using nimbo::testing::ScriptedBackend;
using nlohmann::json;

namespace {

std::string data_line(const std::string& json) { return "data: " + json + "\n\n"; }

// The content is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string chunk(const std::string& content) {
    return data_line(R"({"choices":[{"delta":{"content":")" + content + R"("}}]})");
}

// Holds both ends of one relayed stream, so a test can set up a failing client before the run and
// inspect both sides after it.
struct StreamRun {
    RecordingSink client;
    ScriptedBackend backend;
    int mapped = 0;
};

// Relays as the Ollama generate route does: each chunk as a generate object,
// then a final line with the counts.
void relay(StreamRun& run, const std::vector<std::string>& pieces) {
    run.backend.pieces = pieces;
    nimbo::CallRecord call;
    nimbo::relay_openai_stream(
        "{\"stream\":true}", run.client.sink,
        [&run](const json& c) {
            ++run.mapped;
            return nimbo::openai_completion_to_ollama_generate(c, "m");
        },
        [](std::int32_t prompt, std::int32_t completion) {
            return json{{"done", true}, {"prompt_eval_count", prompt}, {"eval_count", completion}};
        },
        run.backend.producer(), call);
}

// For tests that need only the client's bytes. It also checks that the stream was ended exactly
// once.
std::string relay(const std::vector<std::string>& pieces) {
    StreamRun run;
    relay(run, pieces);
    EXPECT_EQ(run.client.done_calls, 1);
    return run.client.bytes;
}

// done is pasted as a bare JSON word. The keys stand in alphabetical order because nlohmann::json
// sorts them when dumping, and these lines are compared byte for byte.
std::string line(const std::string& response, const std::string& done = "false") {
    return R"({"created_at":"2024-01-01T00:00:00Z","done":)" + done + R"(,"model":"m","response":")" + response +
           "\"}\n";
}

}  // namespace

TEST(OpenAiStreamRelay, OneLinePerChunkThenTheFinalLineHoweverTheBytesArrive) {
    // The second chunk is cut in the middle of a key and ends in CRLF, and the ping is an SSE
    // comment that must give no line.
    const std::vector<std::string> pieces = {chunk("a"), ": ping\n\n", "data: {\"choices\":[{\"delta\":{\"con",
                                             "tent\":\"b\"}}]}\r\n\r\n" + chunk("c"), "data: [DONE]\n\n"};
    const std::string expected =
        line("a") + line("b") + line("c") + R"({"done":true,"eval_count":0,"prompt_eval_count":0})" + "\n";
    EXPECT_EQ(relay(pieces), expected);
    // Feeding single bytes, then everything in one piece, proves that the output depends only on
    // the bytes and not on where they are cut.
    EXPECT_EQ(relay(nimbo::testing::one_byte_pieces(pieces)), expected);
    EXPECT_EQ(relay(nimbo::testing::joined_pieces(pieces)), expected);
}

TEST(OpenAiStreamRelay, UsageChunkIsMappedAndItsCountsEndTheStream) {
    // The usage chunk has no choices but still gives a line with an empty response. Its counts, 7
    // and 3, appear only in the final line, which is written although no [DONE] arrives.
    EXPECT_EQ(relay({data_line(R"({"choices":[{"text":"x","finish_reason":"stop"}]})"),
                     data_line(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})")}),
              R"({"created_at":"2024-01-01T00:00:00Z","done":true,"done_reason":"stop","model":"m","response":"x"})"
              "\n" +
                  line("") + R"({"done":true,"eval_count":3,"prompt_eval_count":7})" + "\n");
}

// A narrowing conversion of such counts was undefined; they are clamped and cut to whole tokens.
TEST(OpenAiStreamRelay, LargeOrFractionalCountsAreClamped) {
    // 3e9 is above the 32-bit maximum and becomes 2147483647; 2.7 loses its fraction and becomes
    // 2.
    EXPECT_EQ(relay({data_line(R"({"choices":[],"usage":{"prompt_tokens":3e9,"completion_tokens":2.7}})")}),
              line("") + R"({"done":true,"eval_count":2,"prompt_eval_count":2147483647})" + "\n");
    // The first count is the largest unsigned 64-bit value and the second is far below the 32-bit
    // minimum, so each ends at its own limit. Negative counts are not raised to zero.
    EXPECT_EQ(relay({data_line(
                  R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-1e30}})")}),
              line("") + R"({"done":true,"eval_count":-2147483648,"prompt_eval_count":2147483647})" + "\n");
}

TEST(OpenAiStreamRelay, ErrorChunkEndsTheStreamWithOneErrorLine) {
    // A null error is no error, so that chunk is relayed and the stream goes on. Any other value
    // here ends the stream, with "backend error" standing in for an empty message.
    const struct {
        std::string error;
        std::string line;  // empty: the chunk is relayed like any other
    } cases[] = {
        {"null", ""},
        {R"("out of memory")", R"({"error":"out of memory"})"},
        {R"({"message":"busy","status_code":503})", R"({"error":"busy"})"},
        {R"({"message":"","type":"backend_error"})", R"({"error":"backend error"})"},
        {R"("")", R"({"error":"backend error"})"},
    };
    for (const auto& c : cases) {
        StreamRun run;
        // The failing chunk also carries the content "b", which must not reach the client when the
        // error counts.
        relay(run, {chunk("a"), data_line(R"({"choices":[{"delta":{"content":"b"}}],"error":)" + c.error + "}"),
                    chunk("c")});
        if (c.line.empty()) {
            EXPECT_EQ(run.client.bytes, line("a") + line("b") + line("c") +
                                            R"({"done":true,"eval_count":0,"prompt_eval_count":0})" + "\n");
            continue;
        }
        // No final line, and the backend is told to stop.
        EXPECT_EQ(run.client.bytes, line("a") + c.line + "\n") << c.error;
        EXPECT_FALSE(run.backend.accepted_every_piece);
        // The stream must be closed for the client once on the error path too.
        EXPECT_EQ(run.client.done_calls, 1);
    }
}

TEST(OpenAiStreamRelay, LoggedErrorIsCutTheClientGetsItWhole) {
    nimbo::testing::LogCapture log;
    // Longer than the 65536 bytes that the log keeps of a message, so the cut shows.
    const std::string message(70000, 'x');
    StreamRun run;
    relay(run, {data_line(R"({"error":{"message":")" + message + "\"}}")});
    EXPECT_EQ(run.client.bytes, R"({"error":")" + message + "\"}\n");
    bool found = false;
    for (const auto& m : log.messages()) {
        if (m.rfind("Backend error in stream: ", 0) != 0) continue;
        found = true;
        // The limit applies to the message alone; the prefix comes on top of it.
        EXPECT_EQ(m.size(), std::string("Backend error in stream: ").size() + 65536);
    }
    // Without this check the test would pass if no such line had been logged at all.
    EXPECT_TRUE(found);
}

TEST(OpenAiStreamRelay, UnusableLinesAreLoggedAndSkipped) {
    nimbo::testing::LogCapture log;
    StreamRun run;
    // The space after [DONE] keeps it from being taken as the end marker, so it fails as JSON. The
    // textual token count is the second failure. Chunks after each of them are still relayed.
    relay(run, {"data: [DONE] \n\n", chunk("a"), data_line(R"({"usage":{"prompt_tokens":"many"}})"), chunk("b")});
    EXPECT_EQ(run.client.bytes, line("a") + line("b") + R"({"done":true,"eval_count":0,"prompt_eval_count":0})" + "\n");
    int failures = 0;
    for (const auto& m : log.messages())
        if (m.rfind("Failed to parse SSE chunk: ", 0) == 0) ++failures;
    EXPECT_EQ(failures, 2);
}

TEST(OpenAiStreamRelay, ClientGoneStopsTheBackendTheFinalLineIsStillTried) {
    StreamRun run;
    // Writes are counted from zero: "a" is write 0 and succeeds, "b" is write 1 and is refused.
    run.client.failing_write = 1;
    relay(run, {chunk("a"), chunk("b"), chunk("c")});
    EXPECT_EQ(run.client.bytes, line("a"));
    // The refused piece counts as written by the backend, and the third is never sent.
    EXPECT_EQ(run.backend.pieces_written, 2u);
    EXPECT_EQ(run.client.writes, 3);  // a, the refused b, the final line
    EXPECT_EQ(run.client.done_calls, 1);
}
