/*
 * Checks how the end of an LLM span is put off until a backend's metrics page has been read.
 * end_llm_span_async hands the span, the page address and a reader to a worker thread, which
 * fetches the page, adds the reader's figures and finishes the span. When one of these is missing
 * or the queue is full, no fetch is made and the calling thread finishes the span, if there is
 * one. A failed fetch costs the figures but not the span. Because spans end on another thread, the
 * tests flush or shut down before they read the capture.
 */
#include "server/telemetry/metrics_worker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/span_capture.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using testing::Gate;
using testing::LogCapture;
using testing::LoopbackServing;
using testing::span_attribute;
using testing::SpanCapture;
using Clock = std::chrono::steady_clock;

// A backend's metrics page: "/metrics" answers the page, "/failing" 500.
class MetricsPage {
public:
    MetricsPage() {
        server_.Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("vllm:num_requests_running 2\nvllm:gpu_cache_usage_perc 0.5\n", "text/plain");
        });
        server_.Get("/failing", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(serving_.port()) + path;
    }

private:
    // Declared before serving_, which is constructed from it and must be destroyed first.
    httplib::Server server_;
    LoopbackServing serving_{server_};
};

// Reads the two figures of the page above, in the order of the page.
BackendMetricsReader page_reader() {
    // A figure that is not found is left out of the map, so an unrelated page yields no
    // attributes.
    return [](const std::string& page) {
        std::map<std::string, json> values;
        if (page.find("num_requests_running 2") != std::string::npos) values["vllm.num_requests_running"] = 2;
        if (page.find("gpu_cache_usage_perc 0.5") != std::string::npos) values["vllm.gpu_cache_usage_perc"] = 0.5;
        return values;
    };
}

// Shared ownership lets the span live in a queued job after the caller has let go of it.
std::shared_ptr<InferenceSpan> chat_span() {
    return std::make_shared<InferenceSpan>("LLM", "chat.completions", "m", json::object(), RequestTelemetryContext{});
}

const json kUsage = {{"prompt_tokens", 3}, {"completion_tokens", 2}};

TEST(EndLlmSpanAsync, FinishesOnTheCallingThreadWithoutAMetricsSource) {
    SpanCapture capture;
    end_llm_span_async(
        {.span = chat_span(), .metrics_url = "", .metrics_reader = page_reader(), .usage = kUsage, .output_text = "a"});
    end_llm_span_async(
        {.span = chat_span(), .metrics_url = "http://127.0.0.1:9/metrics", .usage = kUsage, .output_text = "b"});
    end_llm_span_async({.span = nullptr,
                        .metrics_url = "http://127.0.0.1:9/metrics",
                        .metrics_reader = page_reader(),
                        .usage = kUsage,
                        .output_text = "c"});
    // Read without a flush, so the spans must have ended inside the calls. The first job had no
    // address and the second no reader, yet both finish; the third had no span and adds nothing.
    EXPECT_EQ(capture.spans().size(), 2u);
}

TEST(EndLlmSpanAsync, AddsTheBackendsFiguresBeforeTheSpanEnds) {
    MetricsPage page;
    SpanCapture capture;
    LogCapture log;
    // Four jobs follow: a good page, a page that answers 500, a port where no connection is made,
    // and a reader that throws. Their order matters because the spans are checked by index.
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = page.url("/metrics"),
                        .metrics_reader = page_reader(),
                        .usage = kUsage,
                        .output_text = "answer",
                        .tool_calls = {{"call_1", "f", "{}"}}});
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = page.url("/failing"),
                        .metrics_reader = page_reader(),
                        .usage = kUsage,
                        .output_text = "answer"});
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = "http://127.0.0.1:9/metrics",
                        .metrics_reader = page_reader(),
                        .usage = kUsage,
                        .output_text = "answer"});
    // An int is thrown because it is not a std::exception: the worker needs a catch-all, or the
    // exception would end the process.
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = page.url("/metrics"),
                        .metrics_reader = [](const std::string&) -> std::map<std::string, json> { throw 7; },
                        .usage = kUsage,
                        .output_text = "answer"});
    // Waits for the worker to finish the queued jobs; without it some of the spans might not be
    // there yet.
    flush_telemetry();
    const std::vector<json> spans = capture.spans();
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(span_attribute(spans[0], "vllm.num_requests_running"), json({{"intValue", 2}}));
    EXPECT_EQ(span_attribute(spans[0], "vllm.gpu_cache_usage_perc"), json({{"doubleValue", 0.5}}));
    // Missing figures do not make the answer a failure, so the status is success in all four
    // cases.
    for (const json& span : spans) EXPECT_EQ(span["status"]["code"], 1);
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_TRUE(span_attribute(spans[i], "vllm.num_requests_running").is_null());
    std::vector<std::string> failures;
    for (const auto& record : log.records())
        if (record.message.starts_with("Failed to fetch metrics in background: ")) {
            EXPECT_EQ(record.severity, log::Severity::Debug);
            failures.push_back(record.message);
        }
    // Two records for three jobs without figures: the refused connection and the throwing reader
    // are logged, while the 500 answer does not give this message.
    ASSERT_EQ(failures.size(), 2u) << log.text();
    EXPECT_TRUE(failures[0].starts_with("Failed to fetch metrics in background: CURL error")) << failures[0];
    EXPECT_EQ(failures[1], "Failed to fetch metrics in background: unknown error");
}

TEST(EndLlmSpanAsync, AFullWorkerQueueFinishesTheSpanAtOnce) {
    Gate gate;
    SpanCapture capture;
    LogCapture log;
    std::atomic<int> read{0};
    const BackendMetricsReader blocking = [&](const std::string&) {
        // Only the first call stops at the gate and holds the worker there. The counter is atomic
        // because it is used on the worker's thread.
        if (read++ == 0) gate.wait();
        return std::map<std::string, json>{};
    };
    MetricsPage page;
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = page.url("/metrics"),
                        .metrics_reader = blocking,
                        .usage = kUsage,
                        .output_text = "first"});
    // Once the worker is inside the reader, the first job has left the queue. Filling it earlier
    // could leave one place fewer and make the count below wrong.
    ASSERT_TRUE(gate.wait_arrival());
    for (size_t i = 0; i < MetricsWorker::kCapacity; ++i)
        end_llm_span_async({.span = chat_span(),
                            .metrics_url = page.url("/metrics"),
                            .metrics_reader = blocking,
                            .usage = kUsage,
                            .output_text = "queued"});
    EXPECT_TRUE(capture.spans().empty());
    end_llm_span_async({.span = chat_span(),
                        .metrics_url = page.url("/metrics"),
                        .metrics_reader = blocking,
                        .usage = kUsage,
                        .output_text = "overflow"});
    // The worker is still held, so the one finished span must come from the calling thread, as its
    // output text confirms.
    const std::vector<json> at_once = capture.spans();
    ASSERT_EQ(at_once.size(), 1u);
    EXPECT_EQ(testing::span_attribute(at_once[0], "output.value"), json({{"stringValue", "overflow"}}));
    EXPECT_TRUE(log.contains("MetricsWorker queue full. Dropping optional metrics and completing span immediately."));
    // The gate has to open before the flush, which would otherwise wait for a worker that cannot
    // go on.
    gate.open();
    flush_telemetry();
    // The queued jobs plus two: the one held at the gate and the one that did not fit.
    EXPECT_EQ(capture.spans().size(), MetricsWorker::kCapacity + 2);
}

TEST(MetricsWorker, RunsWhatIsQueuedAtShutdownAndRefusesJobsAfterIt) {
    Gate gate;
    SpanCapture capture;
    MetricsPage page;
    MetricsWorker worker;
    const BackendMetricsReader blocking = [&](const std::string&) {
        gate.wait();
        return std::map<std::string, json>{};
    };
    EXPECT_TRUE(worker.try_push({chat_span(), page.url("/metrics"), blocking, kUsage, "one", {}}));
    EXPECT_TRUE(worker.try_push({chat_span(), page.url("/metrics"), page_reader(), kUsage, "two", {}}));
    // From here the worker is busy with "one" while "two" is still queued, so the shutdown begins
    // with work left to do.
    ASSERT_TRUE(gate.wait_arrival());
    // Shutdown waits for the queued jobs, and those wait for the gate that this thread opens, so
    // it has to run on a thread of its own.
    std::thread stopper([&] { worker.shutdown(); });
    // Shutting down: new jobs are refused, so nothing can stay queued for ever.
    while (!worker.stopping()) std::this_thread::yield();
    // The refused job held the only reference to its span, so the span is destroyed and exported
    // as abandoned. That is the third span counted below.
    EXPECT_FALSE(worker.try_push({chat_span(), page.url("/metrics"), page_reader(), kUsage, "late", {}}));
    gate.open();
    stopper.join();
    EXPECT_EQ(capture.spans().size(), 2u + 1u) << "two run by the worker, the refused one dropped unfinished";
    const auto start = Clock::now();
    // Both calls must also return promptly on a worker that has already stopped.
    worker.wait_until_idle();
    worker.shutdown();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

TEST(FlushTelemetry, ReturnsAtOnceWithNothingQueued) {
    const auto start = Clock::now();
    const FlushReport report = flush_telemetry();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
    // Both counts are unsigned, so a sum of zero means that nothing was sent and nothing dropped.
    EXPECT_EQ(report.sent + report.dropped, 0u);
}

}  // namespace
}  // namespace nimbo::telemetry
