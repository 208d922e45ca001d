/*
 * Checks how the router counts usage, routing decisions and live streams, and how its JSON
 * snapshots show them. RouterStatistics files each usage record under the key of its
 * TelemetryIdentity and also adds it to router-wide totals; stats_json shows the entries by model,
 * performance_stats_json the totals and the live rate. LiveStreams keeps timed samples of
 * cumulative tokens for each stream, which a LiveStreamTracker feeds from the generated text.
 * Times are passed in as nanoseconds where a rate is checked, so those results do not depend on
 * the clock.
 */
#include "server/router/router_stats.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/router/stream_event.h"

namespace nimbo {
namespace {

using json = nlohmann::json;

// Nanoseconds in a second, the unit of the times given to LiveStreams and the trackers.
constexpr std::int64_t kSecond = 1'000'000'000;

// The defaults stand for values a backend did not report: -1 for the prompt and cache counts, 0
// for the two timings. A cache count of 0 is a real value and is treated differently from -1.
StreamingProxy::TelemetryData usage(std::int32_t input, std::int32_t output, std::int32_t prompt = -1,
                                    std::int32_t cached = -1, double ttft = 0, double tps = 0) {
    StreamingProxy::TelemetryData data;
    data.input_tokens = input;
    data.output_tokens = output;
    data.prompt_tokens = prompt;
    data.cached_tokens = cached;
    data.time_to_first_token = ttft;
    data.tokens_per_second = tps;
    return data;
}

// Only the name varies, so two identities from this helper have the same key exactly when their
// names are equal.
TelemetryIdentity identity(const std::string& name) { return {name, "org/repo:Q4", "llm", "gpu", "llamacpp"}; }

// The name mapping that stats_json asks for, here leaving names as they are.
std::string same_name(const std::string& name) { return name; }

// Searches by the displayed name, after the mapping, and returns the first match as a copy. A
// model without an entry gives null.
json metrics_of(const RouterStatistics& stats, const std::string& name,
                const std::vector<LoadedServerRow>& loaded = {}) {
    const json snapshot = stats.stats_json(loaded, same_name);
    for (const json& entry : snapshot["model_metrics"]) {
        if (entry["model_name"] == name) return entry;
    }
    return nullptr;
}

TEST(TelemetryIdentityTest, KeyJoinsTheFiveTextsWithLineFeeds) {
    // The order of the fields matters: entries are listed by this key, so the model name decides
    // the order first.
    EXPECT_EQ((TelemetryIdentity{"m", "c", "llm", "gpu", "r"}.key()), "m\nc\nllm\ngpu\nr");
}

TEST(RouterStatisticsTest, FirstRecordFillsLatestValuesTotalsAndTheRouterTotals) {
    RouterStatistics stats;
    stats.record_model_metrics(identity("m"), usage(100, 20));
    // The element is copied into telemetry; a reference would point into the temporary that
    // metrics_of returned.
    const json telemetry = metrics_of(stats, "m")["telemetry"];
    EXPECT_EQ(telemetry["input_tokens"], 100);
    EXPECT_EQ(telemetry["output_tokens"], 20);
    // No prompt count was given, so the input count of 100 stands in for it, both here and in the
    // total.
    EXPECT_EQ(telemetry["prompt_tokens"], 100);
    // An unreported cache count shows as null in the latest values but adds 0 to the total below.
    EXPECT_TRUE(telemetry["cache_tokens"].is_null());
    EXPECT_TRUE(telemetry["time_to_first_token"].is_null());
    EXPECT_EQ(telemetry["request_count_total"], 1u);
    EXPECT_EQ(telemetry["input_tokens_total"], 100u);
    EXPECT_EQ(telemetry["output_tokens_total"], 20u);
    EXPECT_EQ(telemetry["prompt_tokens_total"], 100u);
    EXPECT_EQ(telemetry["cache_tokens_total"], 0u);
    const json totals = stats.stats_json({}, same_name)["totals"];
    // Comparing the whole object also catches a member that is added or missing.
    EXPECT_EQ(totals, (json{{"requests", 1},
                            {"input_tokens", 100},
                            {"output_tokens", 20},
                            {"prompt_tokens", 100},
                            {"cache_tokens", 0},
                            {"routing_decisions", 0},
                            {"routing_switches", 0}}));
}

TEST(RouterStatisticsTest, LaterRecordsFollowTheUpdateRules) {
    RouterStatistics stats;
    stats.record_model_metrics(identity("m"), usage(100, 20, -1, 0, 0.5, 30));
    json telemetry = metrics_of(stats, "m")["telemetry"];
    // A reported 0 shows as 0, unlike the null that -1 gives.
    EXPECT_EQ(telemetry["cache_tokens"], 0);
    EXPECT_EQ(telemetry["time_to_first_token"], 0.5);
    EXPECT_EQ(telemetry["tokens_per_second"], 30.0);

    // No input and no prompt count: counted, prompt count kept, timings of 0 shown as null.
    stats.record_model_metrics(identity("m"), usage(0, 5));
    telemetry = metrics_of(stats, "m")["telemetry"];
    EXPECT_EQ(telemetry["request_count_total"], 2u);
    EXPECT_EQ(telemetry["prompt_tokens"], 100);
    EXPECT_EQ(telemetry["prompt_tokens_total"], 100u);
    // The totals keep growing although this record had no input: 20 + 5 = 25.
    EXPECT_EQ(telemetry["output_tokens_total"], 25u);
    EXPECT_TRUE(telemetry["cache_tokens"].is_null());
    EXPECT_TRUE(telemetry["time_to_first_token"].is_null());
    EXPECT_TRUE(telemetry["tokens_per_second"].is_null());

    // Here the prompt count is given next to the input count and wins over it: the latest value
    // becomes 40, not 50, and the total 100 + 40 = 140.
    stats.record_model_metrics(identity("m"), usage(50, 1, 40, 30));
    telemetry = metrics_of(stats, "m")["telemetry"];
    EXPECT_EQ(telemetry["prompt_tokens"], 40);
    EXPECT_EQ(telemetry["prompt_tokens_total"], 140u);
    EXPECT_EQ(telemetry["cache_tokens_total"], 30u);
}

TEST(RouterStatisticsTest, EmptyIdentityRecordsNothing) {
    RouterStatistics stats;
    // A default identity has an empty model name. Such a record is dropped as a whole, from the
    // router totals as well as from the entries.
    stats.record_model_metrics(TelemetryIdentity{}, usage(10, 10));
    EXPECT_EQ(stats.stats_json({}, same_name)["totals"]["requests"], 0u);
    EXPECT_EQ(stats.performance_stats_json()["request_count_total"], 0u);
}

// Recorded entries come first in key order, whether loaded or not; loaded models without a record
// follow. That puts a-fresh last although its name sorts first.
TEST(RouterStatisticsTest, SnapshotListsRecordedIdentitiesThenLoadedOnesWithoutRecords) {
    RouterStatistics stats;
    stats.record_model_metrics(identity("b-recorded-unloaded"), usage(3, 4));
    stats.record_model_metrics(identity("c-recorded-loaded"), usage(1, 1));
    // Two servers share the identity a-fresh. Each gets a row in loaded_models, but together they
    // get a single row in model_metrics.
    const std::vector<LoadedServerRow> loaded = {{identity("c-recorded-loaded"), "http://127.0.0.1:1/v1", 11},
                                                 {identity("a-fresh"), "http://127.0.0.1:2/v1", 12},
                                                 {identity("a-fresh"), "http://127.0.0.1:3/v1", 13}};
    const json snapshot =
        stats.stats_json(loaded, [](const std::string& name) { return name == "a-fresh" ? "shown" : name; });

    ASSERT_EQ(snapshot["loaded_models"].size(), 3u);
    // The mapped name replaces the real one in the output, while address and process id stay those
    // of this one server.
    EXPECT_EQ(snapshot["loaded_models"][1], (json{{"model_name", "shown"},
                                                  {"checkpoint", "org/repo:Q4"},
                                                  {"type", "llm"},
                                                  {"device", "gpu"},
                                                  {"backend_url", "http://127.0.0.1:2/v1"},
                                                  {"pid", 12},
                                                  {"recipe", "llamacpp"}}));
    const json& metrics = snapshot["model_metrics"];
    ASSERT_EQ(metrics.size(), 3u);
    EXPECT_EQ(metrics[0]["model_name"], "b-recorded-unloaded");
    EXPECT_EQ(metrics[0]["loaded"], false);
    EXPECT_EQ(metrics[0]["telemetry"]["output_tokens_total"], 4u);
    EXPECT_EQ(metrics[1]["model_name"], "c-recorded-loaded");
    EXPECT_EQ(metrics[1]["loaded"], true);
    EXPECT_EQ(metrics[2]["model_name"], "shown");
    EXPECT_EQ(metrics[2]["loaded"], true);
    // A loaded model with no record shows the metrics of a default ModelMetrics, so readers find
    // the same members in every row.
    EXPECT_EQ(metrics[2]["telemetry"], ModelMetrics{}.to_json());
}

// Records of identities that differ in one text only, or not at all, and of
// two that share a key ("a\nb" + "c" and "a" + "b\nc"), in several orders,
// count as a table of entries by key that looks each record's entry up: its
// identity the last recorded, its metrics all of that key's records.
TEST(RouterStatisticsTest, RecordsInAnyOrderCountAsWhenEachLookedItsEntryUp) {
    const TelemetryIdentity m = identity("m");
    TelemetryIdentity other_checkpoint = m;
    other_checkpoint.checkpoint = "org/repo:Q8";
    TelemetryIdentity other_device = m;
    other_device.device_type = "cpu";
    TelemetryIdentity other_recipe = m;
    other_recipe.recipe = "vllm";
    // Both identities join to the key a, b, c, llm, gpu, r with line feeds between, so their
    // records must land in one entry.
    const TelemetryIdentity joined_first{"a\nb", "c", "llm", "gpu", "r"};
    const TelemetryIdentity joined_second{"a", "b\nc", "llm", "gpu", "r"};
    // Every record names its prompt count, so an entry's metrics are ModelMetrics::record of each.
    const std::vector<std::pair<TelemetryIdentity, StreamingProxy::TelemetryData>> records = {
        {m, usage(10, 1, 10, 2, 0.5, 30)},
        {m, usage(20, 2, 18, -1, 0.25, 40)},
        {other_checkpoint, usage(30, 3, 30, 5)},
        {m, usage(40, 4, 40)},
        {other_device, usage(50, 5, 50, 0, 1.5, 10)},
        {other_recipe, usage(60, 6, 60)},
        {joined_first, usage(70, 7, 70, 7)},
        {joined_second, usage(80, 8, 80)},
        {joined_first, usage(90, 9, 90, -1, 2, 3)},
        {TelemetryIdentity{}, usage(100, 10, 100)},
        {other_checkpoint, usage(110, 11, 0)},
        {joined_second, usage(120, 12, 120, 1)},
        {m, usage(0, 13, 0)},
    };
    // Indices are shuffled instead of the records, so each round replays the same data in another
    // order.
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 8; ++round) {
        RouterStatistics stats;
        // The reference model: a map sorted by key, looked up anew for each record. Its order is
        // also the order expected in the snapshot.
        std::map<std::string, std::pair<TelemetryIdentity, ModelMetrics>> expected;
        ModelMetrics totals;
        for (const std::size_t i : order) {
            const auto& [id, data] = records[i];
            stats.record_model_metrics(id, data);
            // Mirrors the rule that an empty name records nothing, for the entry and for the
            // totals.
            if (id.model_name.empty()) continue;
            auto& [entry_identity, metrics] = expected[id.key()];
            // The last identity wins. In round 0 the shared key is recorded last by joined_second
            // and shows the name a; in round 1, with the order reversed, joined_first comes last
            // and its name is shown.
            entry_identity = id;
            metrics.record(data, data.prompt_tokens);
            totals.record(data, data.prompt_tokens);
        }
        json entries = json::array();
        for (const auto& [key, entry] : expected) {
            const auto& [id, metrics] = entry;
            entries.push_back({{"model_name", id.model_name},
                               {"checkpoint", id.checkpoint},
                               {"type", id.model_type},
                               {"device", id.device_type},
                               {"recipe", id.recipe},
                               {"loaded", false},
                               {"telemetry", metrics.to_json()}});
        }
        // Arrays compare element by element, so this checks the order of the rows too.
        EXPECT_EQ(stats.stats_json({}, same_name)["model_metrics"], entries) << round;
        json perf = stats.performance_stats_json();
        // These three members belong to the router and not to ModelMetrics. Without them the rest
        // must equal the plain metrics of all records taken together.
        for (const char* name : {"routing_decisions_total", "routing_switches_total", "live"}) perf.erase(name);
        EXPECT_EQ(perf, totals.to_json()) << round;
        // The next order: reversed, then rotated by a few places.
        if (round % 2 == 0) {
            std::reverse(order.begin(), order.end());
        } else {
            // Rotates by round + 1, so by 2, 4, 6 and 8 places in the odd rounds. That has to stay
            // within the 13 records for the middle iterator to be valid.
            std::rotate(order.begin(), order.begin() + 1 + round, order.end());
        }
    }
}

// A switch is a decision for a known conversation that differs from its previous one. For a, a, b
// that makes three decisions and one switch; the first decision has nothing to differ from.
TEST(RouterStatisticsTest, RoutingDecisionsCountSwitchesOfKnownConversations) {
    RouterStatistics stats;
    stats.record_routing_decision(7, "a");
    stats.record_routing_decision(7, "a");
    stats.record_routing_decision(7, "b");
    const json perf = stats.performance_stats_json();
    EXPECT_EQ(perf["routing_decisions_total"], 3u);
    EXPECT_EQ(perf["routing_switches_total"], 1u);
}

TEST(RouterStatisticsTest, ConversationTableForgetsTheLeastRecentlyUsedKey) {
    RouterStatistics stats;
    // Fills the table exactly to its limit, so nothing has been forgotten yet and key 1 is the
    // oldest.
    for (std::uint64_t key = 1; key <= RouterStatistics::kMaxConversations; ++key)
        stats.record_routing_decision(key, "a");
    stats.record_routing_decision(1, "a");     // key 1 is now the most recent; key 2 the oldest
    // Works only while 5000 lies above kMaxConversations; otherwise the key would already be in
    // the table and push nothing out.
    stats.record_routing_decision(5000, "a");  // pushes out key 2
    stats.record_routing_decision(2, "b");     // forgotten: a fresh key, no switch
    stats.record_routing_decision(1, "b");     // still known: a switch
    EXPECT_EQ(stats.performance_stats_json()["routing_switches_total"], 1u);

    // The counterpart without a renewed key 1: one key over the limit is enough to forget it, so
    // its change from a to b is no switch.
    RouterStatistics overflow;
    for (std::uint64_t key = 1; key <= RouterStatistics::kMaxConversations + 1; ++key) {
        overflow.record_routing_decision(key, "a");
    }
    overflow.record_routing_decision(1, "b");
    EXPECT_EQ(overflow.performance_stats_json()["routing_switches_total"], 0u);
}

// An ASCII character counts a quarter of a token and any other character one whole token, however
// many bytes it takes. So abcd plus a two-byte letter gives 4/4 + 1 = 2, and a single three-byte
// character gives 1.
TEST(LiveStreamsTest, TokenEstimateCountsAsciiQuartersAndOneTokenPerOtherCharacter) {
    struct Case {
        std::string text;
        double tokens;
    };
    for (const Case& c : std::vector<Case>{{"", 0.0}, {"abcd", 1.0}, {"abcd\xC3\xA9", 2.0}, {"\xE2\x82\xAC", 1.0}}) {
        EXPECT_DOUBLE_EQ(estimate_stream_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(LiveStreamsTest, RateOverKeptSamplesOfActiveStreams) {
    LiveStreams table;
    const std::int64_t now = 100 * kSecond;
    const std::uint64_t flowing = table.next_stream_id();
    // Ids start at 1.
    EXPECT_EQ(flowing, 1u);
    table.add(flowing, 10, now - 2 * kSecond);  // baseline (t-2, 0), then (t-2, 10)
    table.add(flowing, 40, now - kSecond / 2);  // (t-0.5, 50)
    const std::uint64_t single = table.next_stream_id();
    table.add(single, 3, now - kSecond / 10);  // baseline and sample 0.1 s ago: counted, no rate
    const std::uint64_t stale = table.next_stream_id();
    // Its last text is 3.5 s old, so the stream no longer counts as active and only the other two
    // do.
    table.add(stale, 5, now - 3 * kSecond - kSecond / 2);

    LiveStreams::Rate rate = table.rate_at(now);
    EXPECT_EQ(rate.active_requests, 2u);
    EXPECT_DOUBLE_EQ(rate.estimated_tokens_per_second, 25.0);  // 50 tokens over the 2 s since the baseline

    table.release(flowing);
    // Releasing a stream twice must do no harm; the count below drops by one only.
    table.release(flowing);
    rate = table.rate_at(now);
    // The remaining stream is counted but has no rate, so the total rate is 0.
    EXPECT_EQ(rate.active_requests, 1u);
    EXPECT_DOUBLE_EQ(rate.estimated_tokens_per_second, 0.0);
}

TEST(LiveStreamsTest, SamplesOlderThanFiveSecondsAreDropped) {
    LiveStreams table;
    const std::uint64_t id = table.next_stream_id();
    // Each add brings one token, so the cumulative count at second k is k + 1: 2 at 1 s and 7 at 6
    // s. The sample at 6 s pushes out those of 0 s.
    for (int second = 0; second <= 6; ++second) table.add(id, 1, second * kSecond);
    // Samples of 1 s .. 6 s remain; the oldest at 1 s with cumulative 2.
    LiveStreams::Rate rate = table.rate_at(6 * kSecond);
    EXPECT_DOUBLE_EQ(rate.estimated_tokens_per_second, (7.0 - 2.0) / 5.0);

    // After a pause of more than 5 s only the newest sample stays: counted, no rate.
    table.add(id, 1, 20 * kSecond);
    rate = table.rate_at(20 * kSecond);
    EXPECT_EQ(rate.active_requests, 1u);
    EXPECT_DOUBLE_EQ(rate.estimated_tokens_per_second, 0.0);
}

// Two trackers' texts, the second's between the first's, its release and its
// text after that give the rates of the same adds made by id.
TEST(LiveStreamsTest, TrackersCountAsTheTableCountsById) {
    // The same steps go into two tables, one by explicit ids and one through trackers, and the
    // rates must agree after each step.
    LiveStreams by_id;
    LiveStreams tracked;
    const std::uint64_t ids[2] = {by_id.next_stream_id(), by_id.next_stream_id()};
    LiveStreamTracker first(tracked);
    LiveStreamTracker second(tracked);
    struct Step {
        int stream;
        const char* text;  // null: the stream is released
        std::int64_t at;
    };
    // Times do not go backwards from step to step. The first text is empty, and both streams
    // receive text again after their release.
    const Step steps[] = {{0, "", kSecond},
                          {0, "abcd", kSecond},
                          {1, "\xC3\xA9t\xC3\xA9", 2 * kSecond},
                          {0, "ab", 3 * kSecond},
                          {1, "x", 4 * kSecond},
                          {0, "abcdefgh", 7 * kSecond},
                          {0, nullptr, 8 * kSecond},
                          {1, "y", 8 * kSecond},
                          {0, "abcd", 9 * kSecond},
                          {0, "abcdabcd", 10 * kSecond},
                          {1, nullptr, 10 * kSecond},
                          {1, "zz", 11 * kSecond}};
    for (const Step& step : steps) {
        LiveStreamTracker& tracker = step.stream == 0 ? first : second;
        if (!step.text) {
            tracker.release();
            by_id.release(ids[step.stream]);
        } else {
            tracker.add_text(step.text, step.at);
            // An empty text is worth no tokens. It is left out here because the tracker must not
            // create an entry for it either.
            if (const double tokens = estimate_stream_tokens(step.text); tokens > 0)
                by_id.add(ids[step.stream], tokens, step.at);
        }
        // Looking up to 4 s ahead compares also how streams go quiet, not only their rate right
        // after a step.
        for (const std::int64_t later : {step.at, step.at + kSecond / 2, step.at + 4 * kSecond}) {
            const LiveStreams::Rate want = by_id.rate_at(later);
            const LiveStreams::Rate got = tracked.rate_at(later);
            EXPECT_EQ(got.active_requests, want.active_requests) << step.at << " " << later;
            EXPECT_DOUBLE_EQ(got.estimated_tokens_per_second, want.estimated_tokens_per_second)
                << step.at << " " << later;
        }
    }
    // Makes sure that real rates were compared and the two tables did not agree merely by both
    // giving 0.
    EXPECT_GT(tracked.rate_at(11 * kSecond).estimated_tokens_per_second, 0.0);
}

// One event read and counted as the stream observer counts it.
void feed_live_stream_chunk(LiveStreamTracker& tracker, const json& chunk) {
    StreamEvent event;
    // A chunk that cannot be read as an event is skipped and leaves the tracker untouched.
    if (read_stream_event(chunk.dump(), event))
        for_each_live_text(event, [&](std::string_view text) { tracker.add_text(text, steady_now_ns()); });
}

TEST(LiveStreamsTest, ChunksCountEveryChoiceAndEveryGeneratedField) {
    RouterStatistics stats;
    // The tracker writes into the table owned by stats, which is why its stream appears in the
    // live member of the performance snapshot.
    LiveStreamTracker tracker(stats.live_streams());
    // Nothing counted: no live entry.
    feed_live_stream_chunk(
        tracker, json{{"object", "chat.completion.chunk"}, {"choices", {{{"delta", {{"role", "assistant"}}}}}}});
    // The type decides, not the member: this event has a delta but is not one that carries
    // generated text, so nothing is counted.
    feed_live_stream_chunk(tracker, json{{"type", "response.completed"}, {"delta", "abcd"}});
    feed_live_stream_chunk(tracker, json::array());
    EXPECT_EQ(stats.performance_stats_json()["live"]["active_requests"], 0u);

    // Two choices and four fields in the first of them, all with text to count. The name of the
    // tool is not generated text in this sense; only its arguments are.
    feed_live_stream_chunk(
        tracker, json{{"object", "chat.completion.chunk"},
                      {"choices",
                       {{{"delta",
                          {{"content", "abcd"},
                           {"reasoning_content", "abcd"},
                           {"thinking", "abcd"},
                           {"tool_calls", {{{"function", {{"name", "ignored-name"}, {"arguments", "abcd"}}}}}}}}},
                        {{"delta", {{"content", "abcd"}}}}}}});
    feed_live_stream_chunk(tracker, json{{"object", "text_completion"}, {"choices", {{{"text", "abcd"}}}}});
    feed_live_stream_chunk(tracker, json{{"type", "response.function_call_arguments.delta"}, {"delta", "abcd"}});
    // Three events in three formats through one tracker are still one active stream.
    EXPECT_EQ(stats.performance_stats_json()["live"]["active_requests"], 1u);
    tracker.release();
    EXPECT_EQ(stats.performance_stats_json()["live"]["active_requests"], 0u);
}

TEST(RouterStatisticsTest, PerformanceSnapshotHasTheRouterMetricsAndLiveMembers) {
    RouterStatistics stats;
    stats.record_model_metrics(identity("a"), usage(10, 2));
    stats.record_model_metrics(identity("b"), usage(5, 3));
    const json perf = stats.performance_stats_json();
    // The 14 members are the 11 of the model metrics, the two routing totals and live.
    EXPECT_EQ(perf.size(), 14u);
    EXPECT_EQ(perf["request_count_total"], 2u);
    // Latest values follow the last record of any model, here the 5 of b, while totals add up over
    // models: 2 + 3 = 5 output tokens.
    EXPECT_EQ(perf["input_tokens"], 5);
    EXPECT_EQ(perf["output_tokens_total"], 5u);
    EXPECT_EQ(perf["live"], (json{{"active_requests", 0}, {"estimated_tokens_per_second", 0.0}}));
}

}  // namespace
}  // namespace nimbo
