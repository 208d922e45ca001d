// The decision document, the route header and the route field injected into
// streamed events, with the event cutting of RouteFieldSink.

#include "server/core/route_decision.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using nimbo::RouteDecision;
using nimbo::RouteFieldSink;
using nimbo::RouteTraceEntry;
using nlohmann::json;

TEST(RouteDecisionJson, WritesEveryMemberInKeyOrderAndTheTraceOnlyWhenThereIsOne) {
    RouteDecision fallback{.route_to = "small", .default_used = true, .outputs = nullptr};
    EXPECT_EQ(nimbo::route_decision_json(fallback).dump(),
              R"({"default_used":true,"matched_rule":"","outputs":{},"route_to":"small","version":"1"})");

    RouteDecision traced{.route_to = "big", .matched_rule = "code", .outputs = {{"tier", "x"}}};
    traced.trace = {RouteTraceEntry{.condition = "regex", .result = true},
                    RouteTraceEntry{.condition = "classifier:intent",
                                    .score = 0.25,
                                    .result = false,
                                    .label = "billing",
                                    .rationale = "why",
                                    .error = "broke",
                                    .truncated = false}};
    EXPECT_EQ(nimbo::route_decision_json(traced).dump(),
              R"({"default_used":false,"matched_rule":"code","outputs":{"tier":"x"},"route_to":"big",)"
              R"("trace":[{"condition":"regex","result":true},{"condition":"classifier:intent","error":"broke",)"
              R"("label":"billing","rationale":"why","result":false,"score":0.25,"truncated":false}],"version":"1"})");
}

TEST(RouteHeader, NamesTheMatchedRuleOrDefault) {
    httplib::Response response;
    nimbo::set_route_header(response, RouteDecision{.matched_rule = "code"});
    EXPECT_EQ(response.get_header_value("x-nimbari-route"), "code");
    httplib::Response fallback;
    nimbo::set_route_header(fallback, RouteDecision{.default_used = true});
    EXPECT_EQ(fallback.get_header_value("x-nimbari-route"), "default");
}

TEST(InjectRouteField, RewritesOnlyTheFirstDataLineThatCarriesAnObject) {
    const json decision = {{"route_to", "big"}};
    struct Case {
        std::string text;
        std::string expected;  // empty: unchanged
        bool injects;
    };
    const std::vector<Case> cases = {
        {"data: {\"b\":1,\"a\":2}\n\n", "data: {\"a\":2,\"b\":1,\"x_nimbari_route\":{\"route_to\":\"big\"}}\n\n", true},
        // Blanks around the payload and CR LF line ends stay where they were.
        {"data:\t {\"a\":1} \t\r\n\r\n", "data:\t {\"a\":1,\"x_nimbari_route\":{\"route_to\":\"big\"}} \t\r\n\r\n",
         true},
        // The event-name line stays in front; a member of that name is replaced.
        {"event: chunk\ndata: {\"x_nimbari_route\":0}\n\n",
         "event: chunk\ndata: {\"x_nimbari_route\":{\"route_to\":\"big\"}}\n\n", true},
        {": keep-alive\n\n", "", false},
        {"data: [DONE]\n\n", "", false},
        {"data: plain text\n\n", "", false},
        {"data: [1,2]\n\n", "", false},
        {"data: \n\n", "", false},
        // A JSON object spread over two data lines does not parse on the first.
        {"data: {\"a\":\ndata: 1}\n\n", "", false},
        {"dat", "", false},
    };
    for (const Case& c : cases) {
        bool injected = false;
        const std::string out = nimbo::inject_route_field(c.text, decision, injected);
        EXPECT_EQ(out, c.expected.empty() ? c.text : c.expected) << c.text;
        EXPECT_EQ(injected, c.injects) << c.text;
    }
    bool already = true;
    EXPECT_EQ(nimbo::inject_route_field("data: {}\n\n", decision, already), "data: {}\n\n");
}

// Records what the wrapped sink receives, write by write.
struct RecordingSink {
    httplib::DataSink sink;
    std::vector<std::string> writes;
    bool done = false;
    bool accept = true;

    RecordingSink() {
        sink.write = [this](const char* data, std::size_t length) {
            writes.emplace_back(data, length);
            return accept;
        };
        sink.done = [this] { done = true; };
    }
};

TEST(RouteFieldSink, PassesWholeEventsOnAndInjectsOnlyTheFirstObject) {
    RecordingSink out;
    RouteFieldSink field(out.sink, json{{"route_to", "big"}});
    EXPECT_TRUE(field.write(": ping\n\ndata: {\"n\":1}\n", 22));
    ASSERT_EQ(out.writes.size(), 1u);  // the comment; the event waits for its empty line
    EXPECT_EQ(out.writes[0], ": ping\n\n");
    EXPECT_TRUE(field.write("\n", 1));
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[1], "data: {\"n\":1,\"x_nimbari_route\":{\"route_to\":\"big\"}}\n\n");
    const std::string rest = "data: {\"n\":2}\n\ndata: [DONE]\n\n";
    EXPECT_TRUE(field.write(rest.data(), rest.size()));
    ASSERT_EQ(out.writes.size(), 4u);
    EXPECT_EQ(out.writes[2], "data: {\"n\":2}\n\n");
    EXPECT_EQ(out.writes[3], "data: [DONE]\n\n");
}

TEST(RouteFieldSink, CutsEventsAtEveryLineEndForm) {
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> passed;  // what the wrapped sink has received after the last write
    };
    const std::vector<Case> cases = {
        {{"data: a\r\n\r\n"}, {"data: a\r\n\r\n"}},
        {{"data: a\r\r"}, {"data: a\r\r"}},
        {{"data: a\n\r"}, {"data: a\n\r"}},  // after LF a closing CR ends the event at once
        {{"data: a\r\n\r"}, {}},             // after CR LF the CR may still become CR LF
        {{"data: a\r\n\r", "\n"}, {"data: a\r\n\r\n"}},
        {{"data: a\r"}, {}},
        {{"data: a\n", "\n", "data: b\n\n"}, {"data: a\n\n", "data: b\n\n"}},
    };
    for (const Case& c : cases) {
        RecordingSink out;
        RouteFieldSink field(out.sink, nullptr);
        for (const std::string& piece : c.writes) EXPECT_TRUE(field.write(piece.data(), piece.size()));
        EXPECT_EQ(out.writes, c.passed) << ::testing::PrintToString(c.writes);
    }
}

TEST(RouteFieldSink, DoneFlushesTheUnterminatedTailAndAFailedWriteStopsTheWriter) {
    RecordingSink out;
    RouteFieldSink field(out.sink, json{{"route_to", "big"}});
    EXPECT_TRUE(field.write("data: {\"n\":1}", 13));
    EXPECT_TRUE(out.writes.empty());
    field.done();
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], "data: {\"n\":1,\"x_nimbari_route\":{\"route_to\":\"big\"}}");
    EXPECT_TRUE(out.done);

    RecordingSink refusing;
    refusing.accept = false;
    RouteFieldSink stopped(refusing.sink, nullptr);
    EXPECT_FALSE(stopped.write("data: 1\n\ndata: 2\n\ndata: 3", 25));
    EXPECT_EQ(refusing.writes.size(), 1u);  // the first refused write ends the loop
    stopped.done();
    EXPECT_EQ(refusing.writes.back(), "data: 2\n\ndata: 3");  // the rest is still flushed
}

TEST(RouteFieldSink, IsWritableOnlyAsTheWrappedSinkSays) {
    RecordingSink out;
    RouteFieldSink field(out.sink, nullptr);
    EXPECT_TRUE(field.is_writable());  // no is_writable operation
    out.sink.is_writable = [] { return false; };
    EXPECT_FALSE(field.is_writable());
}

}  // namespace
