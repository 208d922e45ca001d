/*
 * Keeps running token totals per model and for the whole router, follows how conversations move
 * between models, and estimates current streaming throughput. Finished requests enter through
 * record_model_metrics, which updates one model's entry and the global metrics under a single
 * lock. Running streams add their text through a LiveStreamTracker to a window in LiveStreams,
 * which has its own mutex. The JSON snapshots are built under the statistics mutex;
 * performance_stats_json takes the live-stream mutex inside it, so code holding the latter must
 * not ask for the former.
 */
#include "server/router/router_stats.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kSampleWindowNs = 5'000'000'000;
// A stream quiet for longer than this drops out of the rate, but its window stays in the table
// until it is released.
constexpr std::int64_t kActiveWindowNs = 3'000'000'000;
// The rate divides by the age of the oldest sample, and a very small age would inflate it: 10
// tokens after 0.01 s would read as 1000 per second.
constexpr double kMinRateSpanSeconds = 0.2;

json loaded_model_json(const LoadedServerRow& row, const RouterStatistics::DisplayName& display_name) {
    const TelemetryIdentity& id = row.identity;
    return {{"model_name", display_name(id.model_name)},
            {"checkpoint", id.checkpoint},
            {"type", id.model_type},
            {"device", id.device_type},
            {"backend_url", row.backend_url},
            {"pid", row.pid},
            {"recipe", id.recipe}};
}

json model_metrics_json(const TelemetryIdentity& id, const ModelMetrics& metrics, bool loaded,
                        const RouterStatistics::DisplayName& display_name) {
    return {{"model_name", display_name(id.model_name)},
            {"checkpoint", id.checkpoint},
            {"type", id.model_type},
            {"device", id.device_type},
            {"recipe", id.recipe},
            {"loaded", loaded},
            {"telemetry", metrics.to_json()}};
}

}  // namespace

// The latest values are overwritten by each request, while the totals grow by positive counts
// alone. The checks before the casts matter: -1 converted to an unsigned 64-bit number would add
// about 1.8e19 to a total.
void ModelMetrics::record(const StreamingProxy::TelemetryData& data, std::int32_t prompt) {
    input_tokens = data.input_tokens;
    output_tokens = data.output_tokens;
    time_to_first_token = data.time_to_first_token;
    tokens_per_second = data.tokens_per_second;
    cache_tokens = data.cached_tokens >= 0 ? data.cached_tokens : -1;
    ++request_count_total;
    if (prompt >= 0) prompt_tokens = prompt;
    if (data.input_tokens > 0) input_tokens_total += static_cast<std::uint64_t>(data.input_tokens);
    if (data.output_tokens > 0) output_tokens_total += static_cast<std::uint64_t>(data.output_tokens);
    if (prompt > 0) prompt_tokens_total += static_cast<std::uint64_t>(prompt);
    if (data.cached_tokens > 0) cache_tokens_total += static_cast<std::uint64_t>(data.cached_tokens);
}

json ModelMetrics::to_json() const {
    // Timings of 0 become null because they mean nothing was measured, whereas a cache count of 0
    // is a real value and stays a number; -1 alone stands for unknown there.
    return {{"input_tokens", input_tokens},
            {"output_tokens", output_tokens},
            {"time_to_first_token", time_to_first_token > 0 ? json(time_to_first_token) : json(nullptr)},
            {"tokens_per_second", tokens_per_second > 0 ? json(tokens_per_second) : json(nullptr)},
            {"prompt_tokens", prompt_tokens},
            {"cache_tokens", cache_tokens >= 0 ? json(cache_tokens) : json(nullptr)},
            {"request_count_total", request_count_total},
            {"input_tokens_total", input_tokens_total},
            {"output_tokens_total", output_tokens_total},
            {"prompt_tokens_total", prompt_tokens_total},
            {"cache_tokens_total", cache_tokens_total}};
}

std::uint64_t LiveStreams::next_stream_id() {
    std::lock_guard lock(mutex_);
    return ++next_stream_id_;
}

void LiveStreams::add(std::uint64_t id, double tokens, std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    add_locked(streams_[id], tokens, now_ns);
}

// An entry of the map keeps its place until it is erased.
void LiveStreams::add(std::uint64_t id, LiveStreamWindow*& window, double tokens, std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    // Rehashing an unordered_map moves no elements, so other streams coming and going leave this
    // pointer valid. Erasing this stream's entry ends that.
    if (!window) window = &streams_[id];
    add_locked(*window, tokens, now_ns);
}

void LiveStreams::add_locked(LiveStreamWindow& window, double tokens, std::int64_t now_ns) {
    // The zero baseline makes the first piece of text count towards the rate. With 4 tokens at
    // second 0 and 6 more at second 1, the rate at second 2 is (10 - 0) / 2 = 5 per second.
    if (window.samples.empty()) window.samples.emplace_back(now_ns, 0.0);
    window.estimated_tokens += tokens;
    window.last_update_ns = now_ns;
    window.samples.emplace_back(now_ns, window.estimated_tokens);
    // Samples hold cumulative counts, so dropping old ones loses nothing: the new front becomes
    // the baseline. Trimming happens on adds alone, so a reader can meet a front sample up to 8 s
    // old, 5 s of window plus 3 s of silence.
    while (window.samples.size() > 1 && window.samples.front().first < now_ns - kSampleWindowNs) {
        window.samples.pop_front();
    }
}

void LiveStreams::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
}

LiveStreams::Rate LiveStreams::rate_at(std::int64_t now_ns) const {
    std::lock_guard lock(mutex_);
    Rate rate;
    for (const auto& [id, window] : streams_) {
        if (window.samples.empty() || now_ns - window.last_update_ns > kActiveWindowNs) continue;
        // Counted before the rate checks, so a stream that has just begun shows as active while it
        // still adds nothing to the throughput.
        ++rate.active_requests;
        // After a pause of more than 5 s the next add trims everything but its own sample, which
        // leaves no difference to measure until another add.
        if (window.samples.size() < 2) continue;
        const auto& [oldest_ns, oldest_tokens] = window.samples.front();
        // Measured up to now and not to the last sample, so the rate sinks while a stream is
        // silent.
        const double age = static_cast<double>(now_ns - oldest_ns) / 1e9;
        if (age >= kMinRateSpanSeconds)
            rate.estimated_tokens_per_second += (window.estimated_tokens - oldest_tokens) / age;
    }
    return rate;
}

// Judges each byte by itself, so a character split between two chunks gives the same sum as in one
// piece. "né" gives 0.25 for the n, 1 for the lead byte of é and 0 for its second byte: 1.25.
double estimate_stream_tokens(std::string_view text) {
    double tokens = 0.0;
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // pass as ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            tokens += 0.25;
        } else if ((byte & 0xC0) != 0x80) {
            tokens += 1.0;
        }
    }
    return tokens;
}

// Draws an id but makes no entry, so a stream without text never shows as active. The tracker
// keeps a reference, so the table must outlive it.
LiveStreamTracker::LiveStreamTracker(LiveStreams& table) : table_(table), id_(table.next_stream_id()) {}

void LiveStreamTracker::add_text(std::string_view text, std::int64_t now_ns) {
    const double tokens = estimate_stream_tokens(text);
    if (tokens > 0) table_.add(id_, window_, tokens, now_ns);
}

void LiveStreamTracker::release() {
    table_.release(id_);
    // The erased window must not be reached again; with null here, a later add_text makes a fresh
    // entry under the same id.
    window_ = nullptr;
}

// A steady clock never runs backwards, which the sample order and the ages in LiveStreams rely on.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RouterStatistics::record_model_metrics(const TelemetryIdentity& identity,
                                            const StreamingProxy::TelemetryData& data) {
    if (identity.model_name.empty()) return;
    std::int32_t prompt = data.prompt_tokens;
    // An unknown prompt count is taken from the input count when that is positive: prompt -1 with
    // input 40 records 40, with input 0 it stays -1.
    if (prompt < 0) prompt = data.input_tokens > 0 ? data.input_tokens : -1;
    std::lock_guard lock(stats_mutex_);
    // A record mostly names the server the last one did: its entry spares building the key and finding it.
    if (!last_entry_ || !(last_entry_->identity == identity)) {
        // Map nodes do not move and nothing erases them, so the pointer stays valid across later
        // insertions.
        last_entry_ = &model_metrics_[identity.key()];
        if (!(last_entry_->identity == identity)) last_entry_->identity = identity;
    }
    last_entry_->metrics.record(data, prompt);
    global_.record(data, prompt);
}

void RouterStatistics::record_routing_decision(std::uint64_t conversation_key, const std::string& model_name) {
    std::lock_guard lock(stats_mutex_);
    ++routing_decisions_;
    // A conversation's first decision is never a switch, nor is the first one after it was
    // forgotten. Models A, A, B for one key make three decisions and one switch.
    if (const auto it = conversation_routes_.find(conversation_key); it != conversation_routes_.end()) {
        if (it->second.model_name != model_name) {
            ++routing_switches_;
            it->second.model_name = model_name;
        }
        // splice relinks the node without copying it, so the iterator stored in `place` stays
        // valid and needs no update.
        conversation_recency_.splice(conversation_recency_.begin(), conversation_recency_, it->second.place);
        return;
    }
    // The list comes first because the route stores an iterator to the new front node.
    conversation_recency_.push_front(conversation_key);
    conversation_routes_.emplace(conversation_key, Route{model_name, conversation_recency_.begin()});
    if (conversation_routes_.size() > kMaxConversations) {
        // The new key is at the front, so the back is always an older one. The map entry goes
        // first, since its key is read from the list node that is then popped.
        conversation_routes_.erase(conversation_recency_.back());
        conversation_recency_.pop_back();
    }
}

json RouterStatistics::stats_json(const std::vector<LoadedServerRow>& loaded, const DisplayName& display_name) const {
    json result = {{"loaded_models", json::array()}, {"model_metrics", json::array()}};
    std::map<std::string, const TelemetryIdentity*> loaded_identities;
    for (const LoadedServerRow& row : loaded) {
        // Two rows with the same key both appear in "loaded_models", but emplace keeps one
        // identity for the metrics. The pointers aim into `loaded`.
        loaded_identities.emplace(row.identity.key(), &row.identity);
        result["loaded_models"].push_back(loaded_model_json(row, display_name));
    }
    // `display_name` is called below with this non-recursive mutex held, so it must not call back
    // into a method here that locks it.
    std::lock_guard lock(stats_mutex_);
    json& metrics = result["model_metrics"];
    for (const auto& [key, entry] : model_metrics_) {
        metrics.push_back(
            model_metrics_json(entry.identity, entry.metrics, loaded_identities.contains(key), display_name));
    }
    // Loaded servers that have not recorded a request yet are listed too, with zero counts and
    // null timings.
    for (const auto& [key, identity] : loaded_identities) {
        if (!model_metrics_.contains(key)) metrics.push_back(model_metrics_json(*identity, {}, true, display_name));
    }
    result["totals"] = {{"requests", global_.request_count_total},      {"input_tokens", global_.input_tokens_total},
                        {"output_tokens", global_.output_tokens_total}, {"prompt_tokens", global_.prompt_tokens_total},
                        {"cache_tokens", global_.cache_tokens_total},   {"routing_decisions", routing_decisions_},
                        {"routing_switches", routing_switches_}};
    return result;
}

json RouterStatistics::performance_stats_json() const {
    std::lock_guard lock(stats_mutex_);
    json result = global_.to_json();
    result["routing_decisions_total"] = routing_decisions_;
    result["routing_switches_total"] = routing_switches_;
    const LiveStreams::Rate rate = live_.rate_at(steady_now_ns());
    result["live"] = {{"active_requests", rate.active_requests},
                      {"estimated_tokens_per_second", rate.estimated_tokens_per_second}};
    return result;
}

}  // namespace nimbo
