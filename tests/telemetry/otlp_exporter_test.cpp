/*
 * Drives the exporter against a local HTTP collector and checks what arrives, when it arrives and
 * what is logged. A test sets the telemetry configuration, creates an exporter, pushes spans and
 * then waits for a request, a log message or the report of a flush. Pushing only queues: posts,
 * retries and back-off go on in the background, so results are awaited before they are checked.
 * Short batch timeouts make spans leave by themselves, while 60-second ones hold them until a
 * flush or shutdown.
 */
#include "server/telemetry/otlp_exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "server/telemetry/otlp_encoding.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/otlp_collector.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using testing::CollectorRequest;
using testing::LogCapture;
using testing::OtlpCollector;
using testing::ScopedConfig;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Only the name varies, so tests identify spans and check their order by name.
json span_named(const std::string& name) {
    return {{"traceId", "0af7651916cd43dd8448eb211c80319c"},
            {"spanId", "b7ad6b7169203331"},
            {"name", name},
            {"kind", 2},
            {"startTimeUnixNano", "1"},
            {"endTimeUnixNano", "2"},
            {"attributes", json::array()},
            {"status", {{"code", 1}}}};
}

// The second argument is merged beside the otlp object, not into it: max_queue_capacity is a
// setting of telemetry itself, while batch and retry settings belong to otlp.
json export_settings(json otlp, json more = json::object()) {
    json telemetry = {{"enabled", true}, {"otlp", std::move(otlp)}};
    telemetry.update(more);
    return {{"telemetry", telemetry}};
}

// Suits http/json requests only, since a protobuf body makes the parse throw. Names come back in
// the order they were sent.
std::vector<std::string> json_span_names(const CollectorRequest& request) {
    std::vector<std::string> names;
    const json body = json::parse(request.body);
    for (const json& span : body["resourceSpans"][0]["scopeSpans"][0]["spans"]) names.push_back(span["name"]);
    return names;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    return testing::eventually(done, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10));
}

// Counts messages, not occurrences: one that holds the text twice adds one.
int count_messages(LogCapture& log, const std::string& text) {
    int n = 0;
    for (const std::string& message : log.messages()) n += message.find(text) != std::string::npos;
    return n;
}

TEST(BuildOtlpHeaders, MergesTheEnvironmentOverTheConfiguredHeaders) {
    LogCapture log;
    // One entry per parsing rule: spaces around key and value are trimmed, an entry without an
    // equals sign or with an empty key is skipped, and only the first equals sign splits, so x=1=2
    // gives x the value 1=2. Percent escapes stay as written. Authorization is in both sources and
    // the environment wins.
    ScopedEnv env("OTEL_EXPORTER_OTLP_HEADERS", " a = 1 ,bad,x=1=2,Authorization=Bearer env,=novalue,,c=%20");
    const OtlpHeaders headers = build_otlp_headers({{"Authorization", "Bearer config"}, {"keep", "k"}});
    EXPECT_EQ(headers,
              (OtlpHeaders{{"Authorization", "Bearer env"}, {"a", "1"}, {"c", "%20"}, {"keep", "k"}, {"x", "1=2"}}));
    // Malformed entries are skipped silently, without a log record.
    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST(BuildOtlpHeaders, RefusesLineBreaksAndContentHeadersWithoutShowingValues) {
    LogCapture log;
    ScopedEnv env("OTEL_EXPORTER_OTLP_HEADERS", "content-length=secret-1,Ok=fine");
    const OtlpHeaders headers = build_otlp_headers({{"Content-Type", "secret-2"},
                                                    {"trailing", "value\r\n"},
                                                    {"inner", "se\ncret-3"},
                                                    {std::string("nu\0l", 4), "secret-4"}});
    EXPECT_EQ(headers, (OtlpHeaders{{"Ok", "fine"}, {"trailing", "value"}}));
    EXPECT_EQ(count_messages(log, "Rejected invalid OTLP header key or value containing CR, LF, or NUL."), 2);
    EXPECT_TRUE(log.contains("Disallowed overriding well-known OTLP header: Content-Type"));
    // The content headers are matched without regard to case, and the log repeats the key as it
    // was given.
    EXPECT_TRUE(log.contains("Disallowed overriding well-known OTLP header: content-length"));
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

// Members outlive the locals of a test body, so an exporter declared in a test is destroyed while
// the collector and the log capture still exist. Tests declare the ScopedConfig before the
// exporter for the same reason: locals are destroyed in reverse order, so the settings remain
// until the exporter is gone.
class OtlpExporterTest : public ::testing::Test {
protected:
    OtlpCollector collector;
    LogCapture log;
};

TEST_F(OtlpExporterTest, AFullQueueDropsItsOldestSpanWithoutWaiting) {
    // Two spans never fill a batch of 100 and the timeout is a minute away, so nothing leaves
    // before the flush.
    ScopedConfig config(export_settings({{"batch_timeout_s", 60}}, {{"max_queue_capacity", 2}}));
    OtlpExporter exporter;
    for (int i = 0; i < 103; ++i) exporter.push(span_named(std::to_string(i)), collector.endpoint(), {}, "http/json");
    EXPECT_EQ(log.records().at(2).message, "Telemetry queue full (capacity 2). Dropped oldest span. Total dropped: 1");
    // 103 pushes into room for 2 drop 101 spans, yet only two warnings appear, with totals 1 and
    // 101. The warning is thus limited in rate while the total keeps counting.
    EXPECT_EQ(count_messages(log, "Telemetry queue full"), 2) << log.text();
    EXPECT_TRUE(log.contains("Total dropped: 101"));
    EXPECT_TRUE(log.contains("Accumulating span to batch (size 2/100)..."));
    const FlushReport report = exporter.flush();
    EXPECT_EQ(report.sent, 2u);
    // The report covers what the flush handled; spans pushed out of the full queue earlier are not
    // in its dropped count.
    EXPECT_EQ(report.dropped, 0u);
    const std::vector<CollectorRequest> seen = collector.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json_span_names(seen[0]), (std::vector<std::string>{"101", "102"}));
}

TEST_F(OtlpExporterTest, PostsTheBodyOfItsProtocolWithItsHeaders) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 0.01}}));
    OtlpExporter exporter;
    const struct {
        const char* protocol;
        const char* content_type;
    } cases[] = {{"http/json", "application/json"},
                 {"http/protobuf", "application/x-protobuf"},
                 {"grpc", "application/x-protobuf"}};
    for (const auto& c : cases) {
        // Without this, the request of the previous protocol would satisfy the wait below.
        collector.clear_requests();
        exporter.push(span_named("one"), collector.endpoint(), {{"Authorization", "Bearer t"}, {"x-tenant", "a"}},
                      c.protocol);
        const std::vector<CollectorRequest> seen = collector.wait_for_requests(1);
        ASSERT_EQ(seen.size(), 1u) << c.protocol;
        EXPECT_EQ(seen[0].path, "/v1/traces");
        EXPECT_EQ(seen[0].headers.value("Content-Type", ""), c.content_type);
        EXPECT_EQ(seen[0].headers.value("Authorization", ""), "Bearer t");
        EXPECT_EQ(seen[0].headers.value("x-tenant", ""), "a");
        // A grpc setting is served with the protobuf body over the same HTTP path, so only
        // http/json takes the JSON encoder.
        const std::string expected = std::string(c.content_type) == "application/json"
                                         ? encode_otlp_json({span_named("one")})
                                         : encode_otlp_protobuf({span_named("one")});
        EXPECT_EQ(seen[0].body, expected) << c.protocol;
    }
}

TEST_F(OtlpExporterTest, RetriesWhatMaySucceedLaterAndDropsTheRest) {
    ScopedConfig config(
        export_settings({{"batch_timeout_s", 0.01}, {"max_retries", 2}, {"retry_backoff_base_s", 0.01}}));
    const struct {
        json answer;
        // Counts the first post as well: with max_retries 2, an answer worth retrying is posted 1
        // + 2 = 3 times.
        size_t attempts;
        // Null stands for an expected success, which the loop recognizes by the success message
        // instead.
        const char* warning;
    } cases[] = {
        {{{"status", 204}}, 1, nullptr},
        {{{"status", 404}}, 1, "Telemetry batch dropped immediately due to non-retryable HTTP error."},
        {{{"status", 400}}, 1, "Telemetry batch dropped immediately due to non-retryable HTTP error."},
        {{{"status", 429}, {"retry_after", 1}},
         3,
         "Max retries reached (2) or endpoint unreachable. Telemetry batch dropped."},
        {{{"status", 503}}, 3, "Max retries reached (2) or endpoint unreachable. Telemetry batch dropped."},
    };
    for (const auto& c : cases) {
        OtlpExporter retrying;  // a fresh unreachable mark for each answer
        collector.set_default(c.answer);
        collector.clear_requests();
        // A new capture per case keeps a message from an earlier case from ending the wait too
        // soon.
        LogCapture attempt_log;
        retrying.push(span_named("one"), collector.endpoint(), {}, "http/json");
        ASSERT_TRUE(wait_until([&] {
            return c.warning ? attempt_log.contains(c.warning)
                             : attempt_log.contains("Successfully sent telemetry batch.");
        })) << c.answer
            << "\n"
            << attempt_log.text();
        // Read only after the final message is logged, when no further attempt can follow.
        EXPECT_EQ(collector.requests().size(), c.attempts) << c.answer;
        if (c.attempts > 1) {
            EXPECT_TRUE(
                attempt_log.contains("Failed to send telemetry batch. Telemetry receiver may be down or unreachable."));
            EXPECT_TRUE(attempt_log.contains("Telemetry batch failure details: Status: " +
                                             std::to_string(c.answer["status"].get<int>()) + ", Response: {}"));
        }
    }
}

TEST_F(OtlpExporterTest, WaitsAJitteredExponentialBackOffBetweenAttempts) {
    ScopedConfig config(
        export_settings({{"batch_timeout_s", 0.01}, {"max_retries", 3}, {"retry_backoff_base_s", 0.02}}));
    collector.set_default({{"status", 503}});
    OtlpExporter exporter;
    exporter.push(span_named("one"), collector.endpoint(), {}, "http/json");
    ASSERT_TRUE(wait_until([&] { return log.contains("Max retries reached (3)"); })) << log.text();
    std::vector<double> delays;
    for (const std::string& message : log.messages()) {
        double delay = 0;
        int attempt = 0;
        // FullMatch skips every other message and leaves the outputs for this one alone. The
        // attempt is a single digit, so the pattern works for up to nine retries.
        if (RE2::FullMatch(message, R"(Retrying batch in ([0-9.e-]+) seconds \(with jitter, attempt (\d) of 3\)\.\.\.)",
                           &delay, &attempt)) {
            EXPECT_EQ(attempt, static_cast<int>(delays.size()) + 1);
            delays.push_back(delay);
        }
    }
    ASSERT_EQ(delays.size(), 3u) << log.text();
    for (size_t i = 0; i < delays.size(); ++i) {
        // The base doubles each time and the jitter scales it by 0.5 up to, but not including,
        // 1.5. With 0.02 the three waits fall in 0.01 to 0.03, 0.02 to 0.06 and 0.04 to 0.12
        // seconds.
        const double full = 0.02 * (1 << i);
        EXPECT_GE(delays[i], 0.5 * full);
        EXPECT_LT(delays[i], 1.5 * full);
    }
    const std::vector<CollectorRequest> seen = collector.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Three waits lie between four posts, so the first and last are at least their sum apart, less
    // a 10 ms tolerance. No upper bound is checked, as a busy machine can add any delay.
    EXPECT_GE(seen[3].received_at - seen[0].received_at, delays[0] + delays[1] + delays[2] - 0.01);
}

TEST_F(OtlpExporterTest, AnEndpointGivenUpOnGetsNoRetriesUntilAPostSucceeds) {
    ScopedConfig config(
        export_settings({{"batch_timeout_s", 0.01}, {"max_retries", 1}, {"retry_backoff_base_s", 0.01}}));
    OtlpExporter exporter;
    // Sends one span and returns how many posts it took. The outcome must be in the log before the
    // requests are counted, or a retry still to come would be missed.
    const auto send_one = [&](const std::string& endpoint, const char* outcome) {
        collector.clear_requests();
        LogCapture attempt_log;
        exporter.push(span_named("x"), endpoint, {}, "http/json");
        EXPECT_TRUE(wait_until([&] { return attempt_log.contains(outcome); })) << attempt_log.text();
        return collector.requests().size();
    };
    collector.set_default({{"status", 503}});
    EXPECT_EQ(send_one(collector.endpoint(), "Max retries reached"), 2u);
    // The endpoint was just given up on, so the batch gets its one post and no retry: 1 instead of
    // 1 + 1.
    EXPECT_EQ(send_one(collector.endpoint(), "Max retries reached"), 1u);
    collector.set_default({{"status", 200}});
    // A marked endpoint is still tried once per batch, and that single post is what lets a success
    // clear the mark. The next failure then gets its retry back.
    EXPECT_EQ(send_one(collector.endpoint(), "Successfully sent"), 1u);
    collector.set_default({{"status", 503}});
    EXPECT_EQ(send_one(collector.endpoint(), "Max retries reached"), 2u);
    // Another endpoint (the same collector under another path) restores retries.
    EXPECT_EQ(send_one(collector.url() + "/other/traces", "Max retries reached"), 2u);
}

TEST_F(OtlpExporterTest, ARefusedConnectionIsRetriedAndRetriesCanBeOff) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 0.01}}));
    OtlpExporter exporter;
    // Relies on nothing listening on this loopback port, so the failure comes from the connection
    // and not from an HTTP status.
    exporter.push(span_named("x"), "http://127.0.0.1:9/v1/traces", {}, "http/protobuf");
    // No max_retries is configured here, so this also pins the default: retries are off and the
    // batch is dropped after its first failure.
    ASSERT_TRUE(wait_until([&] { return log.contains("Telemetry batch dropped (retries disabled)."); })) << log.text();
    EXPECT_TRUE(log.contains("Telemetry batch failure details: CURL error: "));
}

// Uses the steady clock, so a change of the system time cannot disturb the bounds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST_F(OtlpExporterTest, BatchesSpansOfOneKeyOnceEnoughAreQueued) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 3.0}, {"send_batch_size", 100}}));
    OtlpExporter exporter;
    const auto start = Clock::now();
    // 250 spans at 100 per batch make two full batches, from 0 and from 100, and a rest of 50 that
    // has to wait for the 3-second timeout.
    for (int i = 0; i < 250; ++i) exporter.push(span_named(std::to_string(i)), collector.endpoint(), {}, "http/json");
    const std::vector<CollectorRequest> full = collector.wait_for_requests(2);
    EXPECT_LT(seconds_since(start), 2.5) << "full batches leave without waiting for the timeout";
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(json_span_names(full[0]).size(), 100u);
    EXPECT_EQ(json_span_names(full[0]).front(), "0");
    EXPECT_EQ(json_span_names(full[1]).front(), "100");
    // Requests were not cleared, so the list still begins with the two full batches and the rest
    // is at index 2.
    const std::vector<CollectorRequest> all = collector.wait_for_requests(3);
    EXPECT_GE(seconds_since(start), 2.9) << "the rest waits for the timeout";
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(json_span_names(all[2]).size(), 50u);
}

TEST_F(OtlpExporterTest, KeepsSpansOfOtherKeysForTheirOwnBatch) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 3.0}, {"send_batch_size", 2}}));
    OtlpExporter exporter;
    const auto start = Clock::now();
    exporter.push(span_named("e1-a"), collector.endpoint(), {}, "http/json");
    // The different endpoint gives this span another batch key. It lies between the two e1 spans
    // in the queue, yet they still form a full batch of 2, and it stays queued until its own
    // timeout.
    exporter.push(span_named("e2"), collector.url() + "/second/traces", {}, "http/json");
    exporter.push(span_named("e1-b"), collector.endpoint(), {}, "http/json");
    const std::vector<CollectorRequest> first = collector.wait_for_requests(1);
    EXPECT_LT(seconds_since(start), 2.5) << "full batches leave without waiting for the timeout";
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(json_span_names(first[0]), (std::vector<std::string>{"e1-a", "e1-b"}));
    const std::vector<CollectorRequest> both = collector.wait_for_requests(2);
    EXPECT_GE(seconds_since(start), 2.9) << "the rest waits for the timeout";
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].path, "/second/traces");
    EXPECT_EQ(json_span_names(both[1]), std::vector<std::string>{"e2"});
}

TEST_F(OtlpExporterTest, AFlushWaitsForTheBatchInFlightAndSaysWhatBecameOfIt) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 0.01}}));
    OtlpExporter exporter;
    EXPECT_EQ(exporter.flush().sent, 0u) << "nothing queued: at once";
    collector.script({{"hang", 1}});
    exporter.push(span_named("hangs"), collector.endpoint(), {}, "http/json");
    // Makes sure the post has reached the collector, so the flush meets a batch in flight and not
    // one still queued.
    ASSERT_EQ(collector.wait_for_requests(1).size(), 1u);
    const auto start = Clock::now();
    const FlushReport report = exporter.flush();
    // A flush that looked only at the queue would find it empty and return at once, as the first
    // one above did.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_EQ(report.dropped, 1u);
    EXPECT_FALSE(report.stopped);
    // A flush does not end the exporter: later spans are still accepted, and the scripted hang
    // applied to one request only.
    exporter.push(span_named("fine"), collector.endpoint(), {}, "http/json");
    EXPECT_EQ(exporter.flush().sent, 1u);
}

// One client's header that is not UTF-8 must not cost the other clients their spans.
TEST_F(OtlpExporterTest, ASpanThatCannotBeEncodedIsDroppedAloneAndTheBatchArrives) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 60}}));
    OtlpExporter exporter;
    json bad = span_named("bad");
    bad["attributes"] = json::array({{{"key", "session.id"},
                                      {"value",
                                       {{"stringValue",
                                         "\xff\xfe"
                                         "A"}}}}});
    for (const char* protocol : {"http/json", "http/protobuf"}) {
        collector.clear_requests();
        std::vector<json> good;
        // Ten spans stay below the batch size and the timeout is a minute, so all of them go out
        // in the one request of the flush.
        for (int i = 0; i < 10; ++i) {
            json span = i == 4 ? bad : span_named(std::to_string(i));
            // The copy has to be taken before the span is moved into push.
            if (i != 4) good.push_back(span);
            exporter.push(std::move(span), collector.endpoint(), {}, protocol);
        }
        const FlushReport report = exporter.flush();
        EXPECT_EQ(report.sent, 9u) << protocol;
        EXPECT_EQ(report.dropped, 1u) << protocol;
        const std::vector<CollectorRequest> seen = collector.requests();
        ASSERT_EQ(seen.size(), 1u) << protocol;
        // The body must equal that of the nine good spans alone, in their order, which shows that
        // the bad one left no trace in either format.
        EXPECT_EQ(seen[0].body,
                  std::string(protocol) == "http/json" ? encode_otlp_json(good) : encode_otlp_protobuf(good))
            << protocol;
    }
    EXPECT_TRUE(log.contains("Telemetry dropped 1 of 10 spans of a batch: they could not be encoded")) << log.text();
}

TEST_F(OtlpExporterTest, AFlushEndsARetryWaitAndExportsTheRest) {
    // With a base of 30 seconds and jitter of at least 0.5, the first wait lasts 15 seconds or
    // more. Finishing within 5 is possible only if the flush cuts it short.
    ScopedConfig config(export_settings({{"batch_timeout_s", 0.01}, {"max_retries", 5}, {"retry_backoff_base_s", 30}}));
    OtlpExporter exporter;
    collector.script({{"status", 503}});
    exporter.push(span_named("refused"), collector.endpoint(), {}, "http/json");
    // The exporter must already be in its retry wait, otherwise the flush would not have one to
    // interrupt.
    ASSERT_TRUE(wait_until([&] { return log.contains("Retrying batch in"); }));
    exporter.push(span_named("later"), collector.endpoint(), {}, "http/json");
    const auto start = Clock::now();
    const FlushReport report = exporter.flush();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5);
    // The interrupted batch is given up, not posted again. The 503 was scripted for one request,
    // so the span queued behind it goes through.
    EXPECT_EQ(report.dropped, 1u);
    EXPECT_EQ(report.sent, 1u);
    EXPECT_TRUE(log.contains("Flush requested during retry sleep. Aborting retries for this batch."));
    EXPECT_TRUE(log.contains("Flush requested. Exporting batch of 1 spans..."));
}

TEST_F(OtlpExporterTest, AfterShutdownNothingWaitsAndNothingIsQueued) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 60}, {"max_retries", 5}, {"retry_backoff_base_s", 30}}));
    OtlpExporter exporter;
    collector.set_default({{"status", 503}});
    exporter.push(span_named("a"), collector.endpoint(), {}, "http/json");
    // Another endpoint means another batch key, so shutdown finds two batches to export.
    exporter.push(span_named("b"), collector.url() + "/second/traces", {}, "http/json");
    const auto start = Clock::now();
    exporter.shutdown();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5);
    // Shutdown does post what is queued, but a failure then gets no retry wait; the 30-second base
    // would otherwise exceed the 5-second bound.
    EXPECT_TRUE(log.contains("Shutdown requested during retry sleep. Aborting."));
    // The first batch key's failure ends the worker: the second one is not tried.
    EXPECT_EQ(collector.requests().size(), 1u);
    exporter.push(span_named("late"), collector.endpoint(), {}, "http/json");
    // A flush after shutdown returns instead of waiting for a worker that has ended, and says so
    // through stopped. A second shutdown is allowed and sends nothing.
    const FlushReport report = exporter.flush();
    EXPECT_TRUE(report.stopped);
    exporter.shutdown();
    EXPECT_EQ(collector.requests().size(), 1u);
}

TEST_F(OtlpExporterTest, SendsOnlyToTheConfiguredEndpointAndKeepsHeaderValuesOutOfTheLog) {
    OtlpCollector elsewhere;
    ScopedConfig config(
        export_settings({{"batch_timeout_s", 0.01}, {"max_retries", 1}, {"retry_backoff_base_s", 0.01}}));
    // The redirect is not followed, so the Authorization header never reaches the other collector.
    // The 307 counts as a failure worth retrying, which gives 1 + 1 = 2 posts to the configured
    // endpoint.
    collector.set_default({{"status", 307}, {"redirect", elsewhere.endpoint()}, {"body", "moved"}});
    OtlpExporter exporter;
    exporter.push(span_named("x"), collector.endpoint(), {{"Authorization", "Bearer top-secret-token"}}, "http/json");
    ASSERT_TRUE(wait_until([&] { return log.contains("Max retries reached"); })) << log.text();
    EXPECT_EQ(collector.requests().size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(log.contains("Status: 307, Response: moved"));
    // The failure details quote the response body but none of the request's header values.
    EXPECT_EQ(log.text().find("top-secret-token"), std::string::npos) << log.text();
}

TEST_F(OtlpExporterTest, AHangingCollectorNeverHoldsAProducer) {
    ScopedConfig config(export_settings({{"batch_timeout_s", 0.01}, {"send_batch_size", 1}}));
    collector.set_default({{"hang", 10}});
    OtlpExporter exporter;
    exporter.push(span_named("first"), collector.endpoint(), {}, "http/json");
    // The first post must be hanging before the pushes are timed, otherwise they might run while
    // the exporter is idle.
    ASSERT_EQ(collector.wait_for_requests(1).size(), 1u);
    // A push that waited for the hanging post would take until its 3 s time-out;
    // the slowest of them is bounded well below that, however loaded the machine.
    double slowest = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto start = Clock::now();
        exporter.push(span_named("more"), collector.endpoint(), {}, "http/json");
        // Keeps the worst single push, since an average over 2000 would hide one that blocked.
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    EXPECT_LT(slowest, 1.0);
    collector.release();
    exporter.shutdown();
}

}  // namespace
}  // namespace nimbo::telemetry
