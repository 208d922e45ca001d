#pragma once
// The router's usage statistics: per-model and router-wide token counts of
// recorded requests, the routing-decision counters with their bounded
// conversation table, and the live-stream table from which the current
// streaming throughput is estimated. The Router owns one RouterStatistics;
// nothing here logs or takes the router mutex.
//
// Lock order: the statistics mutex, then the live-streams mutex.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/backends/telemetry_identity.h"

namespace nimbo {

// The usage statistics of one model identity or of the whole router: the
// latest request's counts and timings and the running totals.
struct ModelMetrics {
    std::int32_t input_tokens = 0;
    std::int32_t output_tokens = 0;
    double time_to_first_token = 0.0;  // seconds
    double tokens_per_second = 0.0;
    std::int32_t prompt_tokens = 0;
    std::int32_t cache_tokens = -1;  // -1: unknown
    std::uint64_t request_count_total = 0;
    std::uint64_t input_tokens_total = 0;
    std::uint64_t output_tokens_total = 0;
    std::uint64_t prompt_tokens_total = 0;
    std::uint64_t cache_tokens_total = 0;

    // Counts one request; `prompt` is its prompt count, -1 when unknown (the
    // previous prompt_tokens then stays).
    void record(const StreamingProxy::TelemetryData& data, std::int32_t prompt);
    // The 11 members; timings of 0 or less and a negative cache count are null.
    nlohmann::json to_json() const;
};

// One streamed request's estimated output so far and its recent history
// (oldest first, at most the last 5 s and always the newest sample).
struct LiveStreamWindow {
    double estimated_tokens = 0.0;
    std::int64_t last_update_ns = 0;
    std::deque<std::pair<std::int64_t, double>> samples;  // (steady ns, cumulative tokens)
};

// The table of running streams that have produced counted text.
class LiveStreams {
public:
    struct Rate {
        std::uint64_t active_requests = 0;
        double estimated_tokens_per_second = 0.0;
    };

    // A new stream id; the first is 1.
    std::uint64_t next_stream_id();
    // Adds `tokens` (above 0) to the stream's window at `now_ns`, creating it
    // with a baseline sample of 0 and trimming samples older than 5 s.
    void add(std::uint64_t id, double tokens, std::int64_t now_ns);
    // The same, for a caller that keeps the window `add` found or made in
    // `window` (null at first), so that its later adds look up nothing. The
    // window stays valid until release(id).
    void add(std::uint64_t id, LiveStreamWindow*& window, double tokens, std::int64_t now_ns);
    // Forgets the stream; nothing when it has no window.
    void release(std::uint64_t id);
    // Streams with counted text in the 3 s before `now_ns`, and the sum of
    // their average rates over their kept samples (spans under 0.2 s add 0).
    Rate rate_at(std::int64_t now_ns) const;

private:
    // With mutex_ held.
    static void add_locked(LiveStreamWindow& window, double tokens, std::int64_t now_ns);

    mutable std::mutex mutex_;  // guards the two members below and the windows they hold
    std::uint64_t next_stream_id_ = 0;
    std::unordered_map<std::uint64_t, LiveStreamWindow> streams_;
};

// Estimated tokens of streamed text: 0.25 per ASCII byte, 1 per other
// character (its lead byte), 0 for UTF-8 continuation bytes.
double estimate_stream_tokens(std::string_view text);

// The handle one streaming operation holds on its live-stream entry.
class LiveStreamTracker {
public:
    // Takes a new stream id from the table.
    explicit LiveStreamTracker(LiveStreams& table);
    // Counts the text into the stream's window; no entry for text that
    // estimates to 0.
    void add_text(std::string_view text, std::int64_t now_ns);
    // Removes the stream's entry; safe to call more than once.
    void release();
    std::uint64_t id() const { return id_; }

private:
    LiveStreams& table_;
    std::uint64_t id_;
    LiveStreamWindow* window_ = nullptr;  // the table's entry of this stream, once it has one
};

// Steady-clock time in nanoseconds.
std::int64_t steady_now_ns();

// One listed backend server as the statistics snapshot shows it.
struct LoadedServerRow {
    TelemetryIdentity identity;
    std::string backend_url;
    std::int32_t pid = 0;
};

class RouterStatistics {
public:
    using DisplayName = std::function<std::string(const std::string&)>;

    // Records one request under the identity and in the router-wide metrics;
    // nothing for an identity without a model name.
    void record_model_metrics(const TelemetryIdentity& identity, const StreamingProxy::TelemetryData& data);
    // Counts a routing decision and, for a known conversation, a switch when
    // the model differs from its previous one. Keeps at most 1024 keys,
    // forgetting the least recently used.
    void record_routing_decision(std::uint64_t conversation_key, const std::string& model_name);
    // {"loaded_models", "model_metrics", "totals"} with `loaded` in list order.
    nlohmann::json stats_json(const std::vector<LoadedServerRow>& loaded, const DisplayName& display_name) const;
    // The router-wide metrics, the routing totals and the "live" estimate.
    nlohmann::json performance_stats_json() const;

    LiveStreams& live_streams() { return live_; }

    static constexpr std::size_t kMaxConversations = 1024;

private:
    struct Entry {
        TelemetryIdentity identity;
        ModelMetrics metrics;
    };
    struct Route {
        std::string model_name;
        std::list<std::uint64_t>::iterator place;
    };

    mutable std::mutex stats_mutex_;  // guards every member below but live_
    ModelMetrics global_;
    std::map<std::string, Entry> model_metrics_;  // by identity key
    Entry* last_entry_ = nullptr;                 // of model_metrics_, the last one recorded into
    std::uint64_t routing_decisions_ = 0;
    std::uint64_t routing_switches_ = 0;
    std::unordered_map<std::uint64_t, Route> conversation_routes_;
    std::list<std::uint64_t> conversation_recency_;  // most recent first
    LiveStreams live_;                               // its own mutex, taken after stats_mutex_
};

}  // namespace nimbo
