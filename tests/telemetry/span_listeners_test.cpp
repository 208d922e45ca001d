/*
 * Checks how a finished span is delivered: listeners receive it whole, and with export enabled a
 * copy without the auth token hash goes to an OTLP collector. The tests enter through
 * InferenceSpan, submit_span or emit_span. The exporter and the listener list are shared by the
 * whole process, so tests flush the exporter before reading the collector and clear the listeners
 * they added.
 */
#include "server/telemetry/span_listeners.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/inference_span.h"
#include "server/telemetry/otlp_exporter.h"
#include "tests/support/log_capture.h"
#include "tests/support/otlp_collector.h"
#include "tests/support/scoped_config.h"
#include "tests/support/span_capture.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::OtlpCollector;
using testing::ScopedConfig;
using testing::SpanCapture;

json settings(bool enabled, const OtlpCollector& collector) {
    // The batch timeout of 60 seconds keeps the timer out of the way, so the explicit flush
    // decides when spans are sent.
    return {{"telemetry",
             {{"enabled", enabled},
              {"otlp", {{"endpoint", collector.endpoint()}, {"protocol", "http/json"}, {"batch_timeout_s", 60}}}}}};
}

// The spans of every body the collector received, in order.
std::vector<json> exported_spans(const OtlpCollector& collector) {
    std::vector<json> spans;
    for (const auto& request : collector.requests()) {
        const json body = json::parse(request.body);
        // Reads the first resource and first scope of each body, the place where the exported
        // spans are expected.
        for (const json& span : body["resourceSpans"][0]["scopeSpans"][0]["spans"]) spans.push_back(span);
    }
    return spans;
}

json with_attributes(json attributes) {
    json span = {
        {"traceId", "00"},        {"spanId", "00"},         {"name", "n"}, {"kind", 2}, {"startTimeUnixNano", "1"},
        {"endTimeUnixNano", "2"}, {"status", {{"code", 1}}}};
    // Null leaves the member out altogether. Any other value is stored as it is, which lets a test
    // build a span whose attributes are not an array.
    if (!attributes.is_null()) span["attributes"] = std::move(attributes);
    return span;
}

TEST(SubmitSpan, ListenersSeeEverySpanWholeWhileExportIsOff) {
    OtlpCollector collector;
    ScopedConfig config(settings(false, collector));
    SpanCapture capture;
    RequestTelemetryContext context;
    // The key in the context is what makes the span carry a token hash.
    context.api_key = "k";
    InferenceSpan("LLM", "chat.completions", "m", json::object(), context).end("x");
    const json span = capture.only();
    EXPECT_FALSE(testing::span_attribute(span, "nimbo.auth_token_hash").is_null());
    // Flushing first makes the empty collector meaningful; otherwise a span might merely be
    // waiting in the queue.
    OtlpExporter::instance().flush();
    EXPECT_TRUE(collector.requests().empty());
}

TEST(SubmitSpan, ExportsACopyWithoutTheAuthTokenHash) {
    OtlpCollector collector;
    ScopedConfig config(settings(true, collector));
    const json kept = {{"key", "kept"}, {"value", {{"stringValue", "v"}}}};
    const json hash = {{"key", "nimbo.auth_token_hash"}, {"value", {{"stringValue", "h"}}}};
    const json spans[] = {
        with_attributes(json::array({hash, kept, "odd", hash})),
        with_attributes(nullptr),
        with_attributes("not an array"),
    };
    for (const json& span : spans) submit_span(span);
    EXPECT_EQ(OtlpExporter::instance().flush().sent, 3u);
    const std::vector<json> exported = exported_spans(collector);
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported[0]["attributes"], json::array({kept, "odd"}));
    // Spans with no attributes, or with attributes of another type, go out unchanged.
    EXPECT_EQ(exported[1], spans[1]);
    EXPECT_EQ(exported[2], spans[2]);
}

TEST(EmitSpan, AFailingListenerNeitherStopsTheOthersNorThrows) {
    LogCapture log;
    std::vector<std::string> calls;
    add_span_listener([&](const json&) {
        calls.push_back("first");
        throw std::runtime_error("boom");
    });
    add_span_listener([&](const json&) {
        calls.push_back("second");
        // An int is not a std::exception, so this takes the path that logs an unknown error.
        throw 42;
    });
    add_span_listener([&](const json& span) {
        calls.push_back("third " + span["name"].get<std::string>());
        // Changes the list for the next delivery, not this one.
        clear_span_listeners();
        add_span_listener([&](const json&) { calls.push_back("added"); });
    });
    add_span_listener([&](const json&) { calls.push_back("fourth"); });
    EXPECT_NO_THROW(emit_span(with_attributes(nullptr)));
    // The fourth listener still runs after the third has cleared the list, and the added one does
    // not run yet, so a delivery works on the listeners registered when it began.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third n", "fourth"}));
    EXPECT_TRUE(log.contains("Span listener failed: boom"));
    EXPECT_TRUE(log.contains("Span listener failed with unknown error"));
    calls.clear();
    emit_span(with_attributes(nullptr));
    EXPECT_EQ(calls, std::vector<std::string>{"added"});
    EXPECT_TRUE(has_span_listeners());
    // The remaining listener refers to the local calls vector and must be removed before the test
    // returns.
    clear_span_listeners();
    EXPECT_FALSE(has_span_listeners());
}

}  // namespace
}  // namespace nimbo::telemetry
