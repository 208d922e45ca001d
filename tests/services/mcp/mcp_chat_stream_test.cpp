/*
 * Feeds hand-made event text to a ChatStreamAnswer and compares the JSON it builds with the body a
 * chat without streaming would give. Each table row holds raw events and the expected answer; the
 * test joins the events into one byte string, and `read` passes that through the sink and closes
 * it before asking for the answer. Every row runs twice, whole and byte by byte, so the result may
 * not depend on where writes are cut.
 */
#include "server/services/mcp/mcp_chat_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

using nimbo::ChatStreamAnswer;
using nlohmann::json;

namespace {

// dump() without an indent stays on one line and escapes newlines inside strings, so the blank
// line added here is the only thing that ends the event.
std::string event(const json& data) { return "data: " + data.dump() + "\n\n"; }

// A chunk whose first choice has this delta (and finish reason).
std::string chunk(const json& delta, const json& finish_reason = nullptr) {
    return event({{"object", "chat.completion.chunk"},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}});
}

// The answer read from the stream's bytes written in pieces of `piece` bytes (0: in one piece).
json read(const std::string& bytes, size_t piece) {
    // A new object for each call, so no text or error carries over between the two passes of a
    // case.
    ChatStreamAnswer stream;
    // With piece 0 the step is the whole length; for empty bytes it would be 0, but then the loop
    // never starts.
    const size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t at = 0; at < bytes.size(); at += step)
        EXPECT_TRUE(stream.sink().write(bytes.data() + at, std::min(step, bytes.size() - at)));
    // Ends the stream before the answer is read. Some cases have no [DONE] event, so this call is
    // the only end they get.
    stream.sink().done();
    return stream.answer();
}

json message_answer(const json& message, const json& finish_reason = nullptr) {
    json choice = {{"message", message}};
    // The key is left out rather than set to null, because json equality tells a missing key from
    // a null one.
    if (!finish_reason.is_null()) choice["finish_reason"] = finish_reason;
    return {{"choices", {choice}}};
}

TEST(ChatStreamAnswer, ReadsTheStreamIntoTheAnswerANonStreamedChatGives) {
    // Events are plain strings so that a row can also hold what `event` can't make, such as
    // comment lines, CR LF ends and broken JSON. In the first row "stop" arrives early and
    // "length" last, so "length" is expected.
    const struct {
        const char* name;
        std::vector<std::string> events;
        json answer;
    } cases[] = {
        {"content deltas, the role-only first delta, the last finish reason",
         {chunk({{"role", "assistant"}, {"content", nullptr}}), chunk({{"content", "Gr\xc3\xbc"}}, "stop"),
          chunk({{"content", "\xc3\x9f"}}), chunk(json::object(), "length"), "data: [DONE]\n\n"},
         message_answer({{"content", "Gr\xc3\xbc\xc3\x9f"}}, "length")},
        {"reasoning beside the content; no finish reason",
         {chunk({{"reasoning_content", "pl"}}), chunk({{"reasoning_content", "an"}}), chunk({{"content", "C"}})},
         message_answer({{"content", "C"}, {"reasoning_content", "plan"}})},
        {"an error ends the answer, whatever came before and after",
         {chunk({{"content", "partial"}}), event({{"error", {{"message", "boom"}, {"code", 500}}}}),
          chunk({{"content", "more"}}), event({{"error", "second"}})},
         {{"error", {{"message", "boom"}, {"code", 500}}}}},
        {"a null error is none",
         {event({{"error", nullptr}, {"choices", {{{"delta", {{"content", "x"}}}}}}})},
         message_answer({{"content", "x"}})},
        {"usage chunks, comments, other fields, broken or non-object payloads and CR LF ends are passed over",
         {": ping\n\n", "event: message\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n",
          event({{"choices", json::array()}, {"usage", {{"completion_tokens", 1}}}}), "data: {broken\n\n",
          "data: [1,2]\n\n", "data: \"text\"\n\n", event({{"choices", {"no object"}}}),
          event({{"choices", {{{"delta", "no object"}}}}}), chunk({{"content", 5}, {"reasoning_content", nullptr}}),
          chunk(json::object(), "")},
         message_answer({{"content", "a"}})},
        {"no chunk at all", {"data: [DONE]\n\n"}, message_answer({{"content", ""}})},
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (const std::string& each : c.events) bytes += each;
        EXPECT_EQ(read(bytes, 0), c.answer) << c.name;
        // Every line and every UTF-8 character split between two writes.
        EXPECT_EQ(read(bytes, 1), c.answer) << c.name << ", byte by byte";
    }
}

}  // namespace
