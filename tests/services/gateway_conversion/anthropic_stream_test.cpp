#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/services/gateway_conversion/anthropic_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/stream_script.h"

using nimbo::testing::RecordingSink;
using nimbo::testing::ScriptedBackend;

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

std::string sse(const Events& events) {
    std::string out;
    for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
    return out;
}

std::string data_line(const std::string& json) { return "data: " + json + "\n\n"; }

// Generated ids ("msg_" + milliseconds + "_" + sequence) become "msg_*".
std::string mask_generated_ids(std::string text) {
    for (std::size_t at = text.find("\"msg_"); at != std::string::npos; at = text.find("\"msg_", at + 1)) {
        const std::size_t start = at + 5;
        std::size_t end = start;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        if (end > start && end < text.size() && text[end] == '"') text.replace(start, end - start, "*");
    }
    return text;
}

struct StreamRun {
    RecordingSink client;
    ScriptedBackend backend;
};

void convert(StreamRun& run, const std::vector<std::string>& pieces, const nimbo::ConversionWarnings& warnings = {}) {
    run.backend.pieces = pieces;
    nimbo::CallRecord call;
    nimbo::stream_anthropic_from_openai("{\"stream\":true}", run.client.sink, "m", warnings, run.backend.producer(),
                                        call);
}

std::string convert(const std::vector<std::string>& pieces, const nimbo::ConversionWarnings& warnings = {}) {
    StreamRun run;
    convert(run, pieces, warnings);
    EXPECT_EQ(run.client.done_calls, 1);
    return mask_generated_ids(run.client.bytes);
}

const char kStart[] =
    R"({"message":{"content":[],"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":null,)"
    R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})";
const char kTextStart[] = R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})";
const char kTextStop[] = R"({"index":0,"type":"content_block_stop"})";
const char kStop[] = R"({"type":"message_stop"})";

std::string text_delta(const std::string& text) {
    return R"({"delta":{"text":")" + text + R"(","type":"text_delta"},"index":0,"type":"content_block_delta"})";
}

std::string message_delta(const std::string& reason, int in, int out, const std::string& warnings = "") {
    return R"({"delta":{"stop_reason":")" + reason + R"(","stop_sequence":null},"type":"message_delta","usage":{)" +
           R"("input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}" +
           (warnings.empty() ? "" : R"(,"warnings":)" + warnings) + "}";
}

// A text answer as llama-server streams it: a role chunk, content, a finish
// chunk, usage at the end and the marker, with a keep-alive in between.
const std::vector<std::string> kTextAnswer = {
    data_line(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"),
    ": ping\n\n",
    "data: {\"id\":\"chatcmpl-2\",\"choices\":[{\"delta\":{\"content\":\"Hel",
    "lo\"}}]}\r\n\r\n" + data_line(R"({"choices":[{"delta":{"content":" world"},"finish_reason":"stop"}]})"),
    data_line(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})") + "data: [DONE]\n\n",
};

const std::string kTextEvents = sse({{"message_start", kStart},
                                     {"content_block_start", kTextStart},
                                     {"content_block_delta", text_delta("Hello")},
                                     {"content_block_delta", text_delta(" world")},
                                     {"content_block_stop", kTextStop},
                                     {"message_delta", message_delta("end_turn", 5, 2, R"(["w1","w2"])")},
                                     {"message_stop", kStop}});

}  // namespace

TEST(AnthropicStream, TextAnswerGivesTheEventSequenceHoweverTheBytesArrive) {
    const nimbo::ConversionWarnings warnings = {"w1", "w2"};
    EXPECT_EQ(convert(kTextAnswer, warnings), kTextEvents);
    EXPECT_EQ(convert(nimbo::testing::joined_pieces(kTextAnswer), warnings), kTextEvents);
    EXPECT_EQ(convert(nimbo::testing::one_byte_pieces(kTextAnswer), warnings), kTextEvents);
}

TEST(AnthropicStream, ToolCallsAfterTextOpenBlocksAtTheNextPositionAndCloseAtTheEnd) {
    const std::string expected = sse({
        {"message_start", kStart},
        {"content_block_start", kTextStart},
        {"content_block_delta", text_delta("Checking.")},
        {"content_block_start",
         R"({"content_block":{"id":"call_a","input":{},"name":"get_weather","type":"tool_use"},"index":1,)"
         R"("type":"content_block_start"})"},
        {"content_block_delta",
         R"({"delta":{"partial_json":"{\"city\":","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"},
        {"content_block_delta",
         R"({"delta":{"partial_json":"\"Paris\"}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"},
        {"content_block_start",
         R"({"content_block":{"id":"msg_*","input":{},"name":"unknown_tool","type":"tool_use"},"index":2,)"
         R"("type":"content_block_start"})"},
        {"content_block_stop", kTextStop},
        {"content_block_stop", R"({"index":1,"type":"content_block_stop"})"},
        {"content_block_stop", R"({"index":2,"type":"content_block_stop"})"},
        {"message_delta", message_delta("tool_use", 0, 0)},
        {"message_stop", kStop},
    });
    EXPECT_EQ(
        convert({
            data_line(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"Checking."}}]})"),
            data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
                      R"("function":{"name":"get_weather","arguments":"{\"city\":"}}]}}]})"),
            data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]}}]})"),
            data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}}]}}]})"),
            // "stop" with tool calls is reported as tool_use.
            data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
        }),
        expected);
}

TEST(AnthropicStream, StopReasonAndBlocksOfToolOnlyAnswers) {
    const std::string tool_chunk = data_line(
        R"({"id":"chatcmpl-1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})");
    // The tool block is the message's first content block, so its index is 0.
    const std::string tool_start =
        R"({"content_block":{"id":"c","input":{},"name":"f","type":"tool_use"},"index":0,"type":"content_block_start"})";
    const std::string tool_stop = R"({"index":0,"type":"content_block_stop"})";
    const struct {
        const char* finish;
        const char* reason;
    } cases[] = {{"\"tool_calls\"", "tool_use"}, {"\"length\"", "max_tokens"}, {"null", "tool_use"}};
    for (const auto& c : cases) {
        // No empty text block is added: the tool block is the answer's only block.
        EXPECT_EQ(convert({tool_chunk,
                           data_line(std::string(R"({"choices":[{"delta":{},"finish_reason":)") + c.finish + "}]}")}),
                  sse({{"message_start", kStart},
                       {"content_block_start", tool_start},
                       {"content_block_stop", tool_stop},
                       {"message_delta", message_delta(c.reason, 0, 0)},
                       {"message_stop", kStop}}))
            << c.finish;
    }
}

TEST(AnthropicStream, TextAfterAToolCallTakesTheNextPosition) {
    EXPECT_EQ(convert({data_line(R"({"id":"chatcmpl-1","choices":[{"delta":{"tool_calls":[{"index":3,"id":"c",)"
                                 R"("function":{"name":"f","arguments":"{}"}}]}}]})"),
                       data_line(R"({"choices":[{"delta":{"content":"Done."},"finish_reason":"tool_calls"}]})")}),
              sse({{"message_start", kStart},
                   {"content_block_start", R"({"content_block":{"id":"c","input":{},"name":"f","type":"tool_use"},)"
                                           R"("index":0,"type":"content_block_start"})"},
                   {"content_block_delta", R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":0,)"
                                           R"("type":"content_block_delta"})"},
                   {"content_block_start", R"({"content_block":{"text":"","type":"text"},"index":1,)"
                                           R"("type":"content_block_start"})"},
                   {"content_block_delta", R"({"delta":{"text":"Done.","type":"text_delta"},"index":1,)"
                                           R"("type":"content_block_delta"})"},
                   {"content_block_stop", R"({"index":1,"type":"content_block_stop"})"},
                   {"content_block_stop", R"({"index":0,"type":"content_block_stop"})"},
                   {"message_delta", message_delta("tool_use", 0, 0)},
                   {"message_stop", kStop}}));
}

TEST(AnthropicStream, StreamWithoutDataStillGivesAWholeMessage) {
    const std::string expected = sse({
        {"message_start",
         R"({"message":{"content":[],"id":"msg_*","role":"assistant","stop_reason":null,"stop_sequence":null,)"
         R"("type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"},
        {"content_block_start", kTextStart},
        {"content_block_stop", kTextStop},
        {"message_delta", message_delta("end_turn", 0, 0)},
        {"message_stop", kStop},
    });
    EXPECT_EQ(convert({"data: [DONE]\n\n"}), expected);
    EXPECT_EQ(convert({}), expected);
    // Lines of other fields (a name that only begins with "data" among them), and an unterminated last
    // line, produce nothing.
    EXPECT_EQ(convert({"event: message\n", "dataset:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ": ping\n\n",
                       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"}),
              expected);
}

TEST(AnthropicStream, NullErrorMemberIsAnOrdinaryChunk) {
    EXPECT_EQ(convert({data_line(R"({"id":"chatcmpl-1","error":null,"choices":[{"delta":{"content":"ok"}}]})")}),
              sse({{"message_start", kStart},
                   {"content_block_start", kTextStart},
                   {"content_block_delta", text_delta("ok")},
                   {"content_block_stop", kTextStop},
                   {"message_delta", message_delta("end_turn", 0, 0)},
                   {"message_stop", kStop}}));
}

TEST(AnthropicStream, BackendErrorBecomesTheOnlyEventAfterWhatWasSent) {
    const struct {
        std::string error;
        std::string event;
    } cases[] = {
        {R"({"message":"busy","code":503})", R"({"error":{"message":"busy","type":"api_error"},"type":"error"})"},
        {R"({"message":"Model evicted: m","type":"model_not_loaded"})",
         R"({"error":{"message":"Model evicted: m","type":"not_found_error"},"type":"error"})"},
        {R"({"message":"too long","details":{"status_code":413}})",
         R"({"error":{"message":"too long","type":"request_too_large"},"type":"error"})"},
        // A type that is not text decides nothing; the error is still reported.
        {R"({"message":"odd","type":5})", R"({"error":{"message":"odd","type":"api_error"},"type":"error"})"},
        {R"("boom")", R"({"error":{"message":"\"boom\"","type":"api_error"},"type":"error"})"},
    };
    for (const auto& c : cases) {
        nimbo::testing::LogCapture log;
        StreamRun run;
        convert(run,
                {data_line(R"({"error":)" + c.error + "}"), data_line(R"({"choices":[{"delta":{"content":"x"}}]})")});
        EXPECT_EQ(run.client.bytes, sse({{"error", c.event}})) << c.error;
        EXPECT_EQ(run.client.done_calls, 1);
        // The backend is told to stop at the error.
        EXPECT_FALSE(run.backend.accepted_every_piece);
        EXPECT_TRUE(log.contains("Backend error in Anthropic stream: "));
    }

    // After content, the error ends the stream without message_delta or message_stop.
    StreamRun run;
    convert(run, {data_line(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"Hi"}}]})"),
                  data_line(R"({"error":{"message":"backend closed","status_code":502}})")});
    EXPECT_EQ(run.client.bytes,
              sse({{"message_start", kStart},
                   {"content_block_start", kTextStart},
                   {"content_block_delta", text_delta("Hi")},
                   {"error", R"({"error":{"message":"backend closed","type":"api_error"},"type":"error"})"}}));
}

TEST(AnthropicStream, UnusableChunkIsLoggedAndSkipped) {
    nimbo::testing::LogCapture log;
    const std::string out = convert({
        data_line(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a"}}]})"),
        data_line(R"({"choices":[{"delta":{"content":)"),
        data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":"first"}]}}]})"),
        data_line(R"({"choices":[{"delta":{"content":"b"}}]})"),
    });
    EXPECT_EQ(out, sse({{"message_start", kStart},
                        {"content_block_start", kTextStart},
                        {"content_block_delta", text_delta("a")},
                        {"content_block_delta", text_delta("b")},
                        {"content_block_stop", kTextStop},
                        {"message_delta", message_delta("end_turn", 0, 0)},
                        {"message_stop", kStop}}));
    int parse_failures = 0;
    for (const auto& message : log.messages())
        if (message.rfind("Failed to parse Anthropic stream chunk: ", 0) == 0) ++parse_failures;
    EXPECT_EQ(parse_failures, 2);
}

TEST(AnthropicStream, ClientGoneStopsTheBackendAndTheEnding) {
    StreamRun run;
    run.client.failing_write = 2;  // message_start and the text block start reach the client
    convert(run, {data_line(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a"}}]})"),
                  data_line(R"({"choices":[{"delta":{"content":"b"}}]})")});
    EXPECT_FALSE(run.backend.accepted_every_piece);
    EXPECT_EQ(run.backend.pieces_written, 1u);
    EXPECT_EQ(run.client.bytes, sse({{"message_start", kStart}, {"content_block_start", kTextStart}}));
    // The ending stops at its first failing write and still ends the response.
    EXPECT_EQ(run.client.done_calls, 1);
    EXPECT_EQ(run.client.writes, 4);
}

TEST(AnthropicStream, BackendFailureBeforeTheStreamReachesTheCaller) {
    RecordingSink client;
    nimbo::CallRecord call;
    EXPECT_THROW(
        nimbo::stream_anthropic_from_openai(
            "{}", client.sink, "m", {},
            [](const std::string&, httplib::DataSink&, nimbo::CallRecord&) { throw std::runtime_error("down"); }, call),
        std::runtime_error);
    EXPECT_EQ(client.bytes, "");
    EXPECT_EQ(client.done_calls, 0);
}

TEST(AnthropicStream, ProducerOwnsModelAndWarningsAndPassesTheBody) {
    ScriptedBackend backend;
    backend.pieces = kTextAnswer;
    nimbo::StreamProducer producer;
    {
        std::string model = "m";
        nimbo::ConversionWarnings warnings = {"w1", "w2"};
        producer = nimbo::make_anthropic_stream_producer(backend.producer(), model, warnings);
    }
    RecordingSink client;
    nimbo::CallRecord call;
    producer(R"({"model":"m","stream":true})", client.sink, call);
    EXPECT_EQ(backend.body, R"({"model":"m","stream":true})");
    EXPECT_EQ(client.bytes, kTextEvents);
}
