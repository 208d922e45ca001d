#include "server/telemetry/otlp_exporter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <random>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/telemetry/otlp_encoding.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo::telemetry {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTag = "Telemetry";
constexpr int kRequestTimeoutSeconds = 3;
// Of a collector's answer only the status counts; this much of its body goes to the log.
constexpr size_t kAnswerExcerptBytes = 1024;
constexpr double kBackoffCapSeconds = 60;
constexpr int kBackoffExponentCap = 10;

// The settings, each read where it is used; the values without a configuration.
struct ExportSettings {
    static size_t capacity() {
        const RuntimeConfig* config = RuntimeConfig::instance();
        return static_cast<size_t>(std::max(1, config ? config->telemetry_max_queue_capacity() : 1000));
    }
    static size_t batch_size() {
        const RuntimeConfig* config = RuntimeConfig::instance();
        return static_cast<size_t>(std::max(1, config ? config->telemetry_otlp_send_batch_size() : 100));
    }
    static double batch_timeout_s() {
        const RuntimeConfig* config = RuntimeConfig::instance();
        return config ? config->telemetry_otlp_batch_timeout_s() : 1.0;
    }
    static int max_retries() {
        const RuntimeConfig* config = RuntimeConfig::instance();
        return config ? config->telemetry_otlp_max_retries() : 0;
    }
    static double backoff_base_s() {
        const RuntimeConfig* config = RuntimeConfig::instance();
        return config ? config->telemetry_otlp_retry_backoff_base_s() : 5.0;
    }
};

constexpr std::string_view kHeaderBlanks = " \t\n\v\f\r";

void add_header(OtlpHeaders& headers, std::string_view raw_name, std::string_view raw_value) {
    const std::string name = utils::trim(raw_name, kHeaderBlanks);
    const std::string value = utils::trim(raw_value, kHeaderBlanks);
    if (name.empty()) return;
    constexpr std::string_view kForbidden("\r\n\0", 3);
    if (name.find_first_of(kForbidden) != std::string::npos || value.find_first_of(kForbidden) != std::string::npos) {
        LOG_WARNING(kTag) << "Rejected invalid OTLP header key or value containing CR, LF, or NUL.";
        return;
    }
    const std::string lower = utils::to_lower(name);
    if (lower == "content-type" || lower == "content-length") {
        LOG_WARNING(kTag) << "Disallowed overriding well-known OTLP header: " << log::printable(name);
        return;
    }
    headers[name] = value;
}

bool same_key(const OtlpExportItem& item, const std::string& endpoint, const OtlpHeaders& headers,
              const std::string& protocol) {
    return item.endpoint == endpoint && item.protocol == protocol && item.headers == headers;
}

double seconds_since(Clock::time_point then) { return std::chrono::duration<double>(Clock::now() - then).count(); }

// A wait of `seconds` in the clock's own ticks. The settings' ranges keep
// waits short, but a wait past the clock's range would wrap to a negative
// one and the worker would spin: it is cut to a day, which a wake ends anyway.
Clock::duration wait_of(double seconds) {
    constexpr double kLongestWaitSeconds = 86400;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongestWaitSeconds)));
}

// From 0.5 to 1.5, drawn from `generator`.
double jitter_factor(std::mt19937& generator) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator) + 0.5;
}

struct Attempt {
    bool ok = false;
    bool retryable = true;
    std::string failure;
};

Attempt post_once(const std::string& endpoint, const std::string& body, const OtlpHeaders& headers) {
    Attempt attempt;
    try {
        const utils::HttpResponse reply =
            utils::HttpClient::post(endpoint, body,
                                    {.headers = headers,
                                     .timeout_s = kRequestTimeoutSeconds,
                                     // Batches go to the configured endpoint only: post never follows a redirect.
                                     .policy = endpoint.starts_with("http://") ? utils::HttpAndHttps : utils::HttpsOnly,
                                     .kept_body_bytes = kAnswerExcerptBytes});
        if (reply.status_code >= 200 && reply.status_code <= 299) {
            attempt.ok = true;
            return attempt;
        }
        attempt.failure = "Status: " + std::to_string(reply.status_code) + ", Response: " + reply.body;
        attempt.retryable = reply.status_code < 400 || reply.status_code > 499 || reply.status_code == 429;
    } catch (const std::exception& e) {
        attempt.failure = e.what();
    } catch (...) {
        attempt.failure = "Unknown exception";
    }
    return attempt;
}

}  // namespace

OtlpHeaders build_otlp_headers(const std::map<std::string, std::string>& configured) {
    OtlpHeaders headers;
    for (const auto& [name, value] : configured) add_header(headers, name, value);
    const char* env = std::getenv("OTEL_EXPORTER_OTLP_HEADERS");
    if (!env) return headers;
    const std::string_view text(env);
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(start, comma - start);
        if (const size_t equals = piece.find('='); equals != std::string_view::npos)
            add_header(headers, piece.substr(0, equals), piece.substr(equals + 1));
        start = comma + 1;
    }
    return headers;
}

OtlpExporter::OtlpExporter() : worker_([this] { worker_loop(); }) {}

OtlpExporter::~OtlpExporter() { shutdown(); }

OtlpExporter& OtlpExporter::instance() {
    static OtlpExporter exporter;
    return exporter;
}

void OtlpExporter::push(json span, std::string endpoint, OtlpHeaders headers, std::string protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (!endpoint_seen_ || endpoint != last_endpoint_) {
        last_endpoint_ = endpoint;
        endpoint_seen_ = true;
        endpoint_unreachable_ = false;
    }
    const size_t capacity = ExportSettings::capacity();
    if (queue_.size() >= capacity) {
        ++dropped_count_;
        if (dropped_count_ % 100 == 1)
            LOG_WARNING(kTag) << "Telemetry queue full (capacity " << capacity
                              << "). Dropped oldest span. Total dropped: " << dropped_count_;
        queue_.pop_front();
    }
    LOG_DEBUG(kTag) << "Accumulating span to batch (size " << queue_.size() + 1 << "/" << ExportSettings::batch_size()
                    << ")...";
    queue_.push_back({std::move(span), std::move(endpoint), std::move(headers), std::move(protocol), Clock::now()});
    work_.notify_one();
}

FlushReport OtlpExporter::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (worker_ended_) return {.stopped = !queue_.empty()};
    if (queue_.empty() && in_flight_ == 0) return {};
    if (!flush_requested_) {
        flush_requested_ = true;
        round_report_ = {};
    }
    const uint64_t round = flush_round_;
    work_.notify_one();
    flush_done_.wait(lock, [&] { return flush_round_ != round || worker_ended_; });
    if (flush_round_ != round) return last_report_;
    FlushReport report = round_report_;
    report.stopped = true;
    return report;
}

void OtlpExporter::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    work_.notify_one();
    worker_.join();
}

void OtlpExporter::worker_loop() {
    while (true) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!next_batch(lock, batch)) break;
            in_flight_ = batch.spans.size();
        }
        size_t left_out = 0;
        const BatchOutcome outcome = send(batch, left_out);
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ = 0;
        if (flush_requested_) {
            round_report_.dropped += left_out;
            (outcome == BatchOutcome::Sent ? round_report_.sent : round_report_.dropped) +=
                batch.spans.size() - left_out;
        }
        if (outcome == BatchOutcome::Abandoned) break;
    }
    end_worker();
}

bool OtlpExporter::next_batch(std::unique_lock<std::mutex>& lock, Batch& batch) {
    while (true) {
        if (stopping_) {
            if (queue_.empty()) return false;
            batch = take_batch(queue_.size());
            return true;
        }
        if (flush_requested_) {
            if (queue_.empty()) {
                finish_flush_round();
                continue;
            }
            batch = take_batch(ExportSettings::batch_size());
            LOG_DEBUG(kTag) << "Flush requested. Exporting batch of " << batch.spans.size() << " spans...";
            return true;
        }
        if (queue_.empty()) {
            work_.wait(lock);
            continue;
        }
        const size_t limit = ExportSettings::batch_size();
        const double timeout = ExportSettings::batch_timeout_s();
        const double age = seconds_since(queue_.front().enqueued_at);
        if (count_front_key() >= limit || age >= timeout) {
            batch = take_batch(limit);
            LOG_DEBUG(kTag) << "Batch target size reached or timeout elapsed. Exporting batch of " << batch.spans.size()
                            << " spans...";
            return true;
        }
        work_.wait_for(lock, wait_of(timeout - age));
    }
}

size_t OtlpExporter::count_front_key() const {
    const OtlpExportItem& front = queue_.front();
    return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [&](const OtlpExportItem& item) {
        return same_key(item, front.endpoint, front.headers, front.protocol);
    }));
}

OtlpExporter::Batch OtlpExporter::take_batch(size_t limit) {
    Batch batch;
    batch.endpoint = queue_.front().endpoint;
    batch.headers = queue_.front().headers;
    batch.protocol = queue_.front().protocol;
    std::deque<OtlpExportItem> rest;
    for (OtlpExportItem& item : queue_) {
        if (batch.spans.size() < limit && same_key(item, batch.endpoint, batch.headers, batch.protocol))
            batch.spans.push_back(std::move(item.span));
        else
            rest.push_back(std::move(item));
    }
    queue_.swap(rest);
    return batch;
}

OtlpExporter::BatchOutcome OtlpExporter::send(const Batch& batch, size_t& left_out) {
    const bool as_json = batch.protocol == "http/json";
    OtlpHeaders headers = batch.headers;
    headers["Content-Type"] = as_json ? "application/json" : "application/x-protobuf";
    LeftOutSpans unencodable;
    const std::string body =
        as_json ? encode_otlp_json(batch.spans, &unencodable) : encode_otlp_protobuf(batch.spans, &unencodable);
    left_out = unencodable.count;
    if (left_out > 0)
        LOG_WARNING(kTag) << "Telemetry dropped " << left_out << " of " << batch.spans.size()
                          << " spans of a batch: they could not be encoded (" << unencodable.first_reason << ")";
    if (left_out == batch.spans.size()) return BatchOutcome::Dropped;
    const int retries = ExportSettings::max_retries();
    bool unreachable = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unreachable = endpoint_unreachable_;
    }
    for (int attempt = 0;; ++attempt) {
        const Attempt result = post_once(batch.endpoint, body, headers);
        if (result.ok) {
            LOG_DEBUG(kTag) << "Successfully sent telemetry batch.";
            std::lock_guard<std::mutex> lock(mutex_);
            endpoint_unreachable_ = false;
            return BatchOutcome::Sent;
        }
        LOG_TRACE(kTag) << "Failed to send telemetry batch. Telemetry receiver may be down or unreachable.";
        LOG_DEBUG(kTag) << "Telemetry batch failure details: " << log::printable(result.failure);
        if (!result.retryable) {
            LOG_WARNING(kTag) << "Telemetry batch dropped immediately due to non-retryable HTTP error.";
            return BatchOutcome::Dropped;
        }
        if (unreachable || attempt >= retries) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                endpoint_unreachable_ = true;
            }
            if (retries < 1)
                LOG_WARNING(kTag) << "Telemetry batch dropped (retries disabled).";
            else
                LOG_WARNING(kTag) << "Max retries reached (" << retries
                                  << ") or endpoint unreachable. Telemetry batch dropped.";
            return BatchOutcome::Dropped;
        }
        BatchOutcome outcome = BatchOutcome::Dropped;
        if (!wait_before_retry(attempt, retries, outcome)) return outcome;
    }
}

bool OtlpExporter::wait_before_retry(int attempt, int retries, BatchOutcome& outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double base = ExportSettings::backoff_base_s();
    const double delay = jitter_factor(jitter_) *
                         std::min(kBackoffCapSeconds, base * std::pow(2.0, std::min(attempt, kBackoffExponentCap)));
    LOG_DEBUG(kTag) << "Retrying batch in " << delay << " seconds (with jitter, attempt " << attempt + 1 << " of "
                    << retries << ")...";
    work_.wait_for(lock, wait_of(delay), [this] { return stopping_ || flush_requested_; });
    if (stopping_) {
        LOG_DEBUG(kTag) << "Shutdown requested during retry sleep. Aborting.";
        outcome = BatchOutcome::Abandoned;
        return false;
    }
    if (flush_requested_) {
        LOG_DEBUG(kTag) << "Flush requested during retry sleep. Aborting retries for this batch.";
        outcome = BatchOutcome::Dropped;
        return false;
    }
    return true;
}

void OtlpExporter::finish_flush_round() {
    flush_requested_ = false;
    last_report_ = round_report_;
    round_report_ = {};
    ++flush_round_;
    flush_done_.notify_all();
}

void OtlpExporter::end_worker() {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_ended_ = true;
    if (flush_requested_) flush_requested_ = false;
    flush_done_.notify_all();
}

}  // namespace nimbo::telemetry
