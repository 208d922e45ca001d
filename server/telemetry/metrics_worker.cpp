/*
 * Moves the completion of spans that need a metrics page onto one background thread. A job is
 * copied into a bounded queue, popped by the worker loop, given the page's figures and then ended;
 * a refused job is ended on the caller's thread without them. The mutex covers the queue and both
 * flags, work_ wakes the loop, and idle_ wakes whoever waits for a flush.
 */
#include "server/telemetry/metrics_worker.h"

#include <exception>
#include <utility>

#include "server/telemetry/backend_metrics_page.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"

namespace nimbo::telemetry {

namespace {

constexpr const char* kTag = "Telemetry";
constexpr int kMetricsTimeoutSeconds = 1;

void read_backend_metrics(MetricsJob& job) {
    try {
        const utils::HttpResponse page =
            utils::HttpClient::get(job.metrics_url, {.timeout_s = kMetricsTimeoutSeconds,
                                                     .policy = utils::PlainHttpOnly,
                                                     .max_body_bytes = kBackendPageMaxBytes,
                                                     .follow_redirects = false});
        if (page.status_code != 200) return;
        // Must happen before end_with_response, since attributes set after the finish do not reach
        // the span JSON.
        for (const auto& [name, value] : job.metrics_reader(page.body)) job.span->set_attribute(name, value);
    } catch (const std::exception& e) {
        LOG_DEBUG(kTag) << "Failed to fetch metrics in background: " << e.what();
    } catch (...) {
        LOG_DEBUG(kTag) << "Failed to fetch metrics in background: unknown error";
    }
}

}  // namespace

// worker_ is the last member declared, so the mutex, conditions, queue and flags exist before
// run() starts using them.
MetricsWorker::MetricsWorker() : worker_([this] { run(); }) {}

MetricsWorker::~MetricsWorker() { shutdown(); }

MetricsWorker& MetricsWorker::instance() {
    static MetricsWorker worker;
    return worker;
}

bool MetricsWorker::try_push(MetricsJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After shutdown nothing would run the job, and a flush would wait for it for ever.
    if (stopping_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(job));
    work_.notify_one();
    return true;
}

bool MetricsWorker::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void MetricsWorker::wait_until_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: the last job may already be popped and still running, which
    // busy_ shows.
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MetricsWorker::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    work_.notify_all();
    idle_.notify_all();
    // Joined without the lock, because run() needs it to drain the queue.
    worker_.join();
}

void MetricsWorker::run() {
    while (true) {
        MetricsJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping, so jobs queued before shutdown
            // still run.
            if (queue_.empty()) {
                idle_.notify_all();
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so no waiter sees the job in neither place.
            busy_ = true;
        }
        run_job(job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }
}

void MetricsWorker::run_job(MetricsJob& job) {
    // Failures are caught inside the read, so the span is ended with or without the figures.
    if (!job.metrics_url.empty() && job.metrics_reader) read_backend_metrics(job);
    try {
        job.span->end_with_response(job.usage, job.output_text, job.tool_calls);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Failed to complete span in background metrics worker: " << e.what();
    } catch (...) {
        LOG_WARNING(kTag) << "Failed to complete span in background metrics worker: unknown error";
    }
}

void end_llm_span_async(MetricsJob job) {
    if (!job.span) return;
    if (!job.metrics_url.empty() && job.metrics_reader) {
        MetricsWorker& worker = MetricsWorker::instance();
        // Pushes a copy, which leaves this job whole for the direct completion below when it is
        // refused.
        if (worker.try_push(job)) return;
        if (!worker.stopping())
            LOG_WARNING(kTag) << "MetricsWorker queue full. Dropping optional metrics and completing span immediately.";
    }
    job.span->end_with_response(job.usage, job.output_text, job.tool_calls);
}

void start_telemetry() { MetricsWorker::instance(); }

FlushReport flush_telemetry() {
    // The worker goes first, so spans it completes are finished before the exporter flushes.
    MetricsWorker::instance().wait_until_idle();
    return OtlpExporter::instance().flush();
}

void shutdown_telemetry() {
    MetricsWorker::instance().shutdown();
    OtlpExporter::instance().shutdown();
}

}  // namespace nimbo::telemetry
