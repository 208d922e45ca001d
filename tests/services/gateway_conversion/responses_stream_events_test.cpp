// The Responses events of llama-server completed for the OpenAI clients'
// stream helpers: numbered, indexed by item and part, a created response with
// an output list, a part for reasoning text, whatever the pieces' sizes.

#include "server/services/gateway_conversion/responses_stream_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nimbo::ResponsesEventIndexer;
using nlohmann::json;

// Takes the event name from the data's own type, so data must have one.
std::string event(const json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// The events of a stream with reasoning, text and a tool call, as llama-server writes them.
std::string backend_stream() {
    // Has no output list, so the one expected in the created event must come from the indexer.
    const json created = {{"id", "resp_1"}, {"object", "response"}, {"status", "in_progress"}};
    std::string s = event({{"type", "response.created"}, {"response", created}}) +
                    event({{"type", "response.in_progress"}, {"response", created}}) + ": ping\n\n";
    // No content part is announced for this item before its text delta follows, which makes the
    // indexer add one.
    s += event(
        {{"type", "response.output_item.added"},
         {"item", {{"id", "rs_1"}, {"type", "reasoning"}, {"content", json::array()}, {"summary", json::array()}}}});
    s += event({{"type", "response.reasoning_text.delta"}, {"item_id", "rs_1"}, {"delta", "hm"}});
    s += event({{"type", "response.output_item.added"},
                {"item", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()}}}});
    s += event({{"type", "response.content_part.added"},
                {"item_id", "msg_1"},
                {"part", {{"type", "output_text"}, {"text", ""}}}});
    s += event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", "Hi"}});
    // Names an item that has not been announced at this point, so there is no index to give it.
    s += event({{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_9"}, {"delta", "{"}});
    // The item ends without ever having been added, so the indexer must put an added event in
    // front of this one.
    s += event({{"type", "response.output_item.done"}, {"item", {{"id", "fc_9"}, {"type", "function_call"}}}});
    s += event({{"type", "response.output_text.done"}, {"item_id", "msg_1"}, {"text", "Hi"}});
    // The output list here is already filled and must come through unchanged, unlike the missing
    // one in the created event.
    s += event({{"type", "response.completed"},
                {"response", {{"id", "resp_1"}, {"status", "completed"}, {"output", json::array({1})}}}});
    // Has neither an event line nor a type, so it must pass through without a number.
    s += "data: {\"error\": {\"message\": \"late\"}}\n\n";
    return s;
}

// Collects the JSON of each data line and ignores event lines and comments. It relies on a newline
// after each data line and on "data: " not occurring inside the JSON.
std::vector<json> events_of(const std::string& text) {
    std::vector<json> out;
    size_t at = 0;
    while ((at = text.find("data: ", at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        // Skips the six characters of "data: " and stops before the newline.
        out.push_back(json::parse(text.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

TEST(ResponsesEventIndexer, NumbersAndIndexesEveryEventWhateverThePieces) {
    const std::string stream = backend_stream();
    std::string whole;
    {
        // Each run needs an indexer of its own, since numbers and item indexes carry over from one
        // feed to the next.
        ResponsesEventIndexer indexer;
        whole = indexer.feed(stream);
    }
    // Byte by byte the same text comes out.
    ResponsesEventIndexer bytewise;
    std::string pieces;
    // Most calls end in the middle of a line, so the indexer has to keep the unfinished part until
    // the rest arrives.
    for (char c : stream) pieces += bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(pieces, whole);
    // SSE comments are passed on and not taken for events.
    EXPECT_NE(whole.find(": ping\n"), std::string::npos);

    // The backend sends twelve data lines and the indexer adds two events, which makes fourteen.
    const std::vector<json> events = events_of(whole);
    // One part added for the reasoning item, one item announced before its done.
    ASSERT_EQ(events.size(), 14u);
    // The added events are numbered in sequence with the others, from 0 to 12; the last entry is
    // the error, which has no number.
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i) << events[i].dump();
    EXPECT_EQ(events.back(), json::parse(R"({"error": {"message": "late"}})"));

    // Output indexes follow the order in which items appear: rs_1 gets 0, msg_1 gets 1 and fc_9
    // gets 2. Position 3 is the added reasoning part and position 9 the added tool call item. Only
    // the listed keys are compared.
    const std::pair<size_t, json> expected[] = {
        {0, {{"type", "response.created"}, {"output", json::array()}}},
        {2, {{"type", "response.output_item.added"}, {"output_index", 0}}},
        {3, {{"type", "response.content_part.added"}, {"output_index", 0}, {"content_index", 0}, {"item_id", "rs_1"}}},
        {4, {{"type", "response.reasoning_text.delta"}, {"output_index", 0}, {"content_index", 0}}},
        {5, {{"type", "response.output_item.added"}, {"output_index", 1}}},
        {6, {{"type", "response.content_part.added"}, {"output_index", 1}, {"content_index", 0}}},
        {7, {{"type", "response.output_text.delta"}, {"output_index", 1}, {"content_index", 0}}},
        // A delta of an item never announced keeps what it had.
        {8, {{"type", "response.function_call_arguments.delta"}}},
        {9, {{"type", "response.output_item.added"}, {"output_index", 2}}},
        {10, {{"type", "response.output_item.done"}, {"output_index", 2}}},
        {11, {{"type", "response.output_text.done"}, {"output_index", 1}, {"content_index", 0}}},
        {12, {{"type", "response.completed"}, {"output", json::array({1})}}},
    };
    for (const auto& [at, want] : expected) {
        const json& got = events[at];
        for (const auto& [key, value] : want.items()) {
            // "output" in the table is short for the list inside the event's response object;
            // other keys are read from the event itself.
            const json& actual = key == "output" ? got["response"]["output"] : got[key];
            EXPECT_EQ(actual, value) << at << " " << key << ": " << got.dump();
        }
    }
    // The table cannot express a key that must be absent, so this is checked on its own.
    EXPECT_FALSE(events[8].contains("output_index"));
    EXPECT_EQ(events[3]["part"], json::parse(R"({"type": "reasoning_text", "text": ""})"));
    EXPECT_NE(whole.find("event: response.content_part.added\ndata: "), std::string::npos);
}

TEST(ResponsesEventIndexer, KeepsIndexesTheBackendSentPassesWhatIsNoEventAndDropsWhatIsNoJson) {
    ResponsesEventIndexer indexer;
    // The item "m" was never announced, yet the event has indexes of its own. The indexer must
    // keep 3 and 2 and add only the number.
    const json own = {
        {"type", "response.output_text.delta"}, {"item_id", "m"}, {"output_index", 3}, {"content_index", 2}};
    const std::string text = "data: " + own.dump() + "\n\ndata: [DONE]\n\ndata: {broken\n\n";
    const std::string out = indexer.feed(text);
    // The output starts directly with "data: ", so the first event's JSON runs from offset 6 to
    // the first newline.
    const json first = json::parse(out.substr(6, out.find('\n') - 6));
    EXPECT_EQ(first["output_index"], 3);
    EXPECT_EQ(first["content_index"], 2);
    EXPECT_EQ(first["sequence_number"], 0);
    // An event sent without an event line does not get one.
    EXPECT_EQ(out.find("event:"), std::string::npos);
    // The end marker is no JSON but is passed on. The broken line disappears together with its
    // blank line, so nothing follows the marker.
    EXPECT_TRUE(out.ends_with("\n\ndata: [DONE]\n\n")) << out;
    EXPECT_EQ(out.find("broken"), std::string::npos) << out;
}

}  // namespace
