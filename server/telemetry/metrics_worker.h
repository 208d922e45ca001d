#pragma once
// Chat and completion spans whose backend publishes a metrics page are
// finished off the request thread by the metrics worker, which first reads
// that page (1 s at most) and adds the backend's figures to the span; every
// other span ends on the thread that ends it. Also the three process-level
// entry points of telemetry: start, flush and shutdown.
//
// The worker's mutex guards its queue and flags only: it is never held while
// a page is read or a span finished, and never together with the exporter's.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/inference_span.h"
#include "server/telemetry/otlp_exporter.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::telemetry {

// Reads a backend's metrics page into attribute names and values.
using BackendMetricsReader = std::function<std::map<std::string, nlohmann::json>(const std::string& page)>;

// One span completion waiting for the worker: the span, where its backend's
// metrics are and how to read them, and the arguments of end_with_response.
struct MetricsJob {
    std::shared_ptr<InferenceSpan> span;
    std::string metrics_url;
    BackendMetricsReader metrics_reader;
    nlohmann::json usage;
    std::string output_text;
    std::vector<ToolCall> tool_calls;
};

class MetricsWorker {
public:
    static constexpr size_t kCapacity = 100;

    // Starts the worker thread.
    MetricsWorker();
    // Shuts down, then discards what is still queued.
    ~MetricsWorker();
    MetricsWorker(const MetricsWorker&) = delete;
    MetricsWorker& operator=(const MetricsWorker&) = delete;

    // The process-wide worker, created with its thread on the first call.
    static MetricsWorker& instance();

    // False when 100 jobs are waiting or the worker is shutting down; the job
    // is then not taken.
    bool try_push(MetricsJob job);
    // Returns when the queue is empty and no job runs.
    void wait_until_idle();
    // Runs every queued job, then ends the thread; a second call does nothing.
    void shutdown();
    // Shutdown has begun: pushes are refused.
    bool stopping();

private:
    void run();
    static void run_job(MetricsJob& job);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    // Guarded by mutex_:
    std::deque<MetricsJob> queue_;
    bool stopping_ = false;
    bool busy_ = false;

    utils::WorkerThread worker_;
};

// Finishes an LLM span with its answer: on the worker when the backend has a
// metrics page and a reader (on this thread when the worker's queue is full,
// with a warning), else on this thread before returning. Nothing for a null span.
void end_llm_span_async(MetricsJob job);

// The first statement of the program: creates the metrics worker.
void start_telemetry();
// Waits until every queued span completion has run, then flushes the exporter
// (flush above). No time limit: a hanging collector holds it for at most the
// 3-second post time-out per batch.
FlushReport flush_telemetry();
// Stops the metrics worker (it runs what is queued), then the exporter.
void shutdown_telemetry();

}  // namespace nimbo::telemetry
