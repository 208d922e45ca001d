#pragma once
// The OTLP/HTTP exporter: finished spans wait in one bounded queue (full, it
// drops its oldest span; a producer never waits), and one worker thread forms
// batches of spans that share an endpoint, headers and protocol, encodes each
// batch, posts it to that endpoint only (never following a redirect) and
// retries a failed post with a jittered exponential back-off.
//
// Concurrency: one mutex guards the queue and every flag below; the worker
// holds it only to form a batch, to read or change the unreachable mark and
// during its timed waits, never while it encodes or posts. Settings are read
// with the mutex held (the exporter's mutex before the configuration's lock,
// never the reverse). Header values never reach a log line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::telemetry {

// Header name to value, in ascending byte order of the names.
using OtlpHeaders = std::map<std::string, std::string>;

// The configured headers, then the pairs of "OTEL_EXPORTER_OTLP_HEADERS"
// ("name=value" pieces separated by commas; an environment pair replaces a
// configured one of the same name). Names and values are trimmed; a pair
// holding CR, LF or NUL, or naming Content-Type or Content-Length, is refused
// with a warning that never shows the value.
OtlpHeaders build_otlp_headers(const std::map<std::string, std::string>& configured);

// One queued span with the export settings in force when it ended.
struct OtlpExportItem {
    nlohmann::json span;
    std::string endpoint;
    OtlpHeaders headers;
    std::string protocol;  // "http/json" selects the JSON body, anything else protobuf
    std::chrono::steady_clock::time_point enqueued_at;
};

// What happened to the spans a flush waited for.
struct FlushReport {
    uint64_t sent = 0;     // spans of batches the collector accepted
    uint64_t dropped = 0;  // spans given up: their batch was refused or not delivered, or they could not be encoded
    bool stopped = false;  // the worker ended before the queue was empty: the rest were not tried
};

class OtlpExporter {
public:
    // Starts the worker thread.
    OtlpExporter();
    // Shuts down, then discards the spans still queued.
    ~OtlpExporter();
    OtlpExporter(const OtlpExporter&) = delete;
    OtlpExporter& operator=(const OtlpExporter&) = delete;

    // The process-wide exporter, created on first use.
    static OtlpExporter& instance();

    // Queues the span; never blocks on the network. Discarded after shutdown.
    void push(nlohmann::json span, std::string endpoint, OtlpHeaders headers, std::string protocol);

    // Returns at once when nothing is queued or being sent, and when the worker
    // has ended; otherwise exports batch after batch without waiting for the
    // batch timeout, one attempt each, and returns once every span queued or
    // being sent at the call has been sent or dropped.
    FlushReport flush();

    // Sends what is queued (one batch per batch key, one attempt each) and
    // ends the worker; returns when it has ended. A second call does nothing.
    void shutdown();

private:
    enum class BatchOutcome { Sent, Dropped, Abandoned };
    struct Batch {
        std::vector<nlohmann::json> spans;
        std::string endpoint;
        OtlpHeaders headers;
        std::string protocol;
    };

    void worker_loop();
    // False when the worker is to end.
    bool next_batch(std::unique_lock<std::mutex>& lock, Batch& batch);
    // Moves up to `limit` spans of the front item's batch key into the batch.
    Batch take_batch(size_t limit);
    size_t count_front_key() const;
    // Encodes and posts the batch; `left_out` counts its spans that could not
    // be encoded, which are dropped whatever becomes of the others.
    BatchOutcome send(const Batch& batch, size_t& left_out);
    // False when a retry is to stop: `outcome` then says how.
    bool wait_before_retry(int attempt, int retries, BatchOutcome& outcome);
    void finish_flush_round();
    void end_worker();

    std::mutex mutex_;
    std::condition_variable work_;        // a span queued, a flush requested, shutdown; the timed waits
    std::condition_variable flush_done_;  // a flush round completed, or the worker ended
    // Guarded by mutex_:
    std::deque<OtlpExportItem> queue_;
    bool stopping_ = false;
    bool worker_ended_ = false;
    bool flush_requested_ = false;
    size_t in_flight_ = 0;  // spans of the batch being sent
    uint64_t dropped_count_ = 0;
    bool endpoint_unreachable_ = false;
    std::string last_endpoint_;
    bool endpoint_seen_ = false;
    uint64_t flush_round_ = 0;                     // completed flush rounds
    FlushReport round_report_;                     // of the round in progress
    FlushReport last_report_;                      // of the last completed round
    std::mt19937 jitter_{std::random_device{}()};  // the retry waits' jitter, drawn by the worker alone

    utils::WorkerThread worker_;
};

}  // namespace nimbo::telemetry
