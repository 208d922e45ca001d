#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "server/utils/log/log_hub.h"

using namespace nimbo::utils;

namespace {

LogRecordMeta meta(const std::string& tag = "Server") {
    LogRecordMeta m;
    m.tag = tag;
    m.time = std::chrono::system_clock::now();
    return m;
}

void publish_n(LogHub& hub, int n) {
    for (int i = 0; i < n; ++i) hub.publish(meta(), "line " + std::to_string(i));
}

TEST(LogHub, KeepsTheLatestRecordsAndSnapshotsAfterASequenceNumber) {
    LogHub hub;
    publish_n(hub, 20);
    std::vector<LogStreamEntry> snapshot;
    hub.subscribe([](const LogStreamEntry&) {}, 10, snapshot);
    ASSERT_EQ(snapshot.size(), 10u);
    EXPECT_EQ(snapshot.front().seq, 11u);
    EXPECT_EQ(snapshot.back().seq, 20u);
    hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
    EXPECT_EQ(snapshot.size(), 20u);
    hub.subscribe([](const LogStreamEntry&) {}, 20, snapshot);
    EXPECT_TRUE(snapshot.empty());

    publish_n(hub, 4981);  // 5001 in all
    hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
    ASSERT_EQ(snapshot.size(), 5000u);
    EXPECT_EQ(snapshot.front().seq, 2u);
    EXPECT_EQ(snapshot.back().seq, 5001u);
    for (size_t i = 0; i < snapshot.size(); ++i) {
        ASSERT_EQ(snapshot[i].seq, 2 + i);
        // The first 20 records were "line 0" to "line 19", the next "line 0" on.
        ASSERT_EQ(snapshot[i].line, "line " + std::to_string(i < 19 ? i + 1 : i - 19));
    }
    hub.subscribe([](const LogStreamEntry&) {}, 4990, snapshot);
    ASSERT_EQ(snapshot.size(), 11u);
    EXPECT_EQ(snapshot.front().seq, 4991u);
    hub.subscribe([](const LogStreamEntry&) {}, 0, snapshot);
    EXPECT_EQ(snapshot.size(), 5000u);
}

// Past the limit a batch's records take the oldest entries' places: each
// entry holds its own record's texts whole, whatever the entry held before.
TEST(LogHub, ABatchKeepsTheLatestRecordsWithTheirOwnTexts) {
    LogHub hub;
    const std::string long_line(300, 'x');
    std::vector<LogBatchRecord> records;
    for (size_t i = 0; i < LogHub::kHistoryLimit; ++i) records.push_back({nimbo::log::Severity::Error, long_line});
    hub.publish_batch("2026-01-01 00:00:00.000", "Long", records);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) texts.push_back("short " + std::to_string(i));
    records.clear();
    for (const std::string& text : texts) records.push_back({nimbo::log::Severity::Info, text});
    std::vector<LogStreamEntry> received;
    std::vector<LogStreamEntry> snapshot;
    hub.subscribe([&](const LogStreamEntry& e) { received.push_back(e); }, std::nullopt, snapshot);
    hub.publish_batch("2026-01-01 00:00:01.000", "P", records);

    hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
    ASSERT_EQ(snapshot.size(), LogHub::kHistoryLimit);
    EXPECT_EQ(snapshot.front().seq, 4u);
    EXPECT_EQ(snapshot.front().line, long_line);
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const LogStreamEntry& entry = snapshot[LogHub::kHistoryLimit - 3 + i];
        EXPECT_EQ(entry.seq, LogHub::kHistoryLimit + 1 + i);
        EXPECT_EQ(entry.line, texts[i]);
        EXPECT_EQ(entry.severity, "Info");
        EXPECT_EQ(entry.tag, "P");
        EXPECT_EQ(entry.timestamp, "2026-01-01 00:00:01.000");
        EXPECT_EQ(received[i].line, entry.line);
        EXPECT_EQ(received[i].seq, entry.seq);
    }
}

// Each record keeps its own time, tag and line whatever their size beside
// the bytes a record reserves (below, at, just past and far past them) and
// whatever the record whose place it took held, across two rounds of the ring.
TEST(LogHub, EveryRecordKeepsItsTextsWhateverTheirSizeAndWhatItsPlaceHeldBefore) {
    LogHub hub;
    const std::string timestamp = "2026-01-01 00:00:00.000";
    const size_t reserved = LogHub::kReservedTexts;
    // Sizes of the three texts together; seven, so that each round a place takes another size.
    const size_t sizes[] = {reserved - 1, reserved, reserved + 1, 40, 3 * reserved, reserved - 2, 48};
    std::vector<std::string> tags;
    std::vector<std::string> lines;
    for (size_t i = 0; i < 2 * LogHub::kHistoryLimit + 3; ++i) {
        const std::string tag = i % 2 ? "Process" : "Router";
        const size_t size = sizes[i % std::size(sizes)] - timestamp.size() - tag.size();
        std::string line = std::to_string(i) + " ";
        line.resize(size, static_cast<char>('a' + i % 26));
        tags.push_back(tag);
        lines.push_back(line);
    }
    std::vector<LogStreamEntry> received;
    std::vector<LogStreamEntry> snapshot;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 100)
            hub.subscribe([&](const LogStreamEntry& e) { received.push_back(e); }, std::nullopt, snapshot);
        const LogBatchRecord record{nimbo::log::Severity::Info, lines[i]};
        hub.publish_batch(timestamp, tags[i], {&record, 1});
    }
    hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
    ASSERT_EQ(snapshot.size(), LogHub::kHistoryLimit);
    const size_t first = lines.size() - LogHub::kHistoryLimit;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        ASSERT_EQ(snapshot[i].seq, first + i + 1);
        ASSERT_EQ(snapshot[i].line, lines[first + i]) << i;
        ASSERT_EQ(snapshot[i].tag, tags[first + i]) << i;
        ASSERT_EQ(snapshot[i].timestamp, timestamp) << i;
    }
    ASSERT_EQ(received.size(), 100u);
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].line, lines[lines.size() - 100 + i]) << i;
}

TEST(LogHub, SubscriberIdsAreNeverReused) {
    LogHub hub;
    std::vector<LogStreamEntry> s;
    EXPECT_EQ(hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, s), "log-sub-1");
    EXPECT_EQ(hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, s), "log-sub-2");
    hub.unsubscribe("log-sub-1");
    hub.unsubscribe("no-such-id");
    EXPECT_EQ(hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, s), "log-sub-3");
}

TEST(LogHub, EntryFieldsAndJson) {
    LogHub hub;
    LogStreamEntry got;
    std::vector<LogStreamEntry> s;
    hub.subscribe([&](const LogStreamEntry& e) { got = e; }, std::nullopt, s);
    LogRecordMeta m;
    m.severity = nimbo::log::Severity::Warning;
    m.function = "load";
    hub.publish(m, "the line");
    EXPECT_EQ(got.seq, 1u);
    EXPECT_EQ(got.severity, "Warn");
    EXPECT_EQ(got.tag, "load");
    EXPECT_EQ(got.timestamp, "");
    EXPECT_EQ(got.line, "the line");
    hub.publish(LogRecordMeta{}, "x");
    EXPECT_EQ(got.tag, "log");

    LogStreamEntry e{7, "2026-03-01 14:05:09.042", "Info", "Server", "2026-03-01 14:05:09.042 [Info] (Server) hi"};
    EXPECT_EQ(
        log_entry_to_json(e).dump(),
        R"({"line":"2026-03-01 14:05:09.042 [Info] (Server) hi","seq":7,"severity":"Info","tag":"Server","timestamp":"2026-03-01 14:05:09.042"})");

    hub.publish(meta(), "timed");
    EXPECT_EQ(got.timestamp.size(), 23u) << got.timestamp;
}

TEST(LogHub, ThrowingSubscriberDoesNotReachThePublisher) {
    LogHub hub;
    std::vector<LogStreamEntry> s;
    int delivered = 0;
    hub.subscribe([](const LogStreamEntry&) { throw std::runtime_error("stream closed"); }, std::nullopt, s);
    hub.subscribe([&](const LogStreamEntry&) { ++delivered; }, std::nullopt, s);
    hub.subscribe([](const LogStreamEntry&) { throw 42; }, std::nullopt, s);
    EXPECT_NO_THROW(publish_n(hub, 3));
    EXPECT_EQ(delivered, 3);
}

TEST(LogHub, CallbackMayUnsubscribeItself) {
    LogHub hub;
    std::vector<LogStreamEntry> s;
    std::string id;
    int calls = 0;
    id = hub.subscribe(
        [&](const LogStreamEntry&) {
            ++calls;
            hub.unsubscribe(id);
        },
        std::nullopt, s);
    publish_n(hub, 3);
    EXPECT_EQ(calls, 1);
}

// A record published while a subscription is made arrives exactly once.
TEST(LogHub, ConcurrentSubscriptionSeesEveryRecordOnce) {
    LogHub hub;
    constexpr int kRecords = 3000;
    std::atomic<bool> go{false};
    std::thread publisher([&] {
        while (!go) std::this_thread::yield();
        publish_n(hub, kRecords);
    });
    std::mutex mutex;
    std::multiset<uint64_t> seen;
    std::vector<LogStreamEntry> snapshot;
    go = true;
    while (true) {  // subscribe somewhere in the middle of the stream
        std::vector<LogStreamEntry> probe;
        hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, probe);
        if (probe.size() > 100 || probe.size() >= kRecords) break;
    }
    hub.subscribe(
        [&](const LogStreamEntry& e) {
            std::lock_guard lock(mutex);
            seen.insert(e.seq);
        },
        std::nullopt, snapshot);
    publisher.join();
    for (const auto& e : snapshot) seen.insert(e.seq);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kRecords));
    uint64_t expected = 1;
    for (uint64_t seq : seen) EXPECT_EQ(seq, expected++);
}

}  // namespace

namespace {

// Long lines past the byte bound push the oldest records out, whatever their
// mix with short ones: the kept texts and every snapshot stay within the bound,
// and what is kept is the latest records, numbered without a gap.
TEST(LogHub, TheKeptTextsStayWithinTheByteBoundTheOldestGoingFirst) {
    LogHub hub;
    const std::string timestamp = "2026-01-01 00:00:00.000";
    struct Round {
        size_t line_bytes;
        size_t records;
    };
    // Past the bound with long lines, back under it with short ones, then mixed.
    const Round rounds[] = {{64 * 1024, 200}, {100, LogHub::kHistoryLimit}, {300 * 1024, 40}, {5000, 2000}};
    uint64_t published = 0;
    for (const Round& round : rounds) {
        for (size_t i = 0; i < round.records; ++i) {
            std::string line = std::to_string(++published) + " ";
            line.resize(round.line_bytes, 'x');
            const LogBatchRecord record{nimbo::log::Severity::Info, line};
            hub.publish_batch(timestamp, "Flood", {&record, 1});
            ASSERT_LE(hub.held_bytes(), LogHub::kHistoryBytes) << published;
        }
        LogSnapshot snapshot;
        hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
        EXPECT_LE(snapshot.text_bytes(), LogHub::kHistoryBytes) << round.line_bytes;
        ASSERT_FALSE(snapshot.empty());
        EXPECT_EQ(snapshot.seq(snapshot.size() - 1), published);
        for (size_t i = 0; i < snapshot.size(); ++i) {
            ASSERT_EQ(snapshot.seq(i), published - snapshot.size() + 1 + i);
            ASSERT_TRUE(snapshot.line(i).starts_with(std::to_string(snapshot.seq(i)) + " ")) << i;
        }
        // Filled up to the bound: one more record of the round's size would pass it.
        const size_t record_bytes = std::min(round.line_bytes, LogHub::kMostRecordBytes) + timestamp.size() + 5;
        EXPECT_TRUE(snapshot.size() == LogHub::kHistoryLimit ||
                    snapshot.text_bytes() + record_bytes > LogHub::kHistoryBytes)
            << round.line_bytes << ": " << snapshot.size() << " records of " << snapshot.text_bytes() << " bytes";
        // A bound on the numbers gives the records after it.
        hub.subscribe([](const LogStreamEntry&) {}, published - 3, snapshot);
        ASSERT_EQ(snapshot.size(), 3u);
        EXPECT_EQ(snapshot.seq(0), published - 2);
    }
}

// Copying the records since a number a batch at a time gives what a
// snapshot after it holds, in order: every kept record when the number is
// older than the oldest kept; and it tells what the hub keeps.
TEST(LogHub, CopiesSinceARecordInBatchesAreTheSnapshotAfterIt) {
    LogHub hub;
    for (int i = 0; i < 300; ++i) hub.publish(meta(), "record " + std::to_string(i) + std::string(i % 50, 'r'));
    publish_n(hub, LogHub::kHistoryLimit);  // the first 300 are dropped
    const uint64_t oldest = 301;
    const uint64_t last = 300 + LogHub::kHistoryLimit;
    for (const uint64_t after : {uint64_t{0}, oldest - 1, oldest + 17, last - 1, last, last + 9}) {
        LogSnapshot snapshot;
        hub.unsubscribe(hub.subscribe([](const LogStreamEntry&) {}, after, snapshot));
        std::vector<LogStreamEntry> copied;
        for (uint64_t since = after;;) {
            LogSnapshot batch;
            const LogRange kept = hub.copy_since(since, 1000, batch);
            EXPECT_EQ(kept.after, oldest - 1);
            EXPECT_EQ(kept.through, last);
            if (batch.empty()) break;
            EXPECT_LT(batch.text_bytes(), 1000u + 200u);
            for (size_t i = 0; i < batch.size(); ++i) copied.push_back(batch.entry(i));
            since = batch.seq(batch.size() - 1);
        }
        ASSERT_EQ(copied.size(), snapshot.size()) << after;
        for (size_t i = 0; i < copied.size(); ++i)
            ASSERT_EQ(log_entry_to_json(copied[i]), log_entry_to_json(snapshot.entry(i))) << after << " " << i;
    }
    LogHub empty;
    LogSnapshot none;
    const LogRange kept = empty.copy_since(0, 1000, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(kept.after, 0u);
    EXPECT_EQ(kept.through, 0u);
}

// A record larger than its share of the bound is kept as its excerpt, whole
// characters, and the records before it stay.
TEST(LogHub, ARecordPastItsShareIsKeptAsItsExcerpt) {
    LogHub hub;
    hub.publish(meta(), "before");
    std::string line = "head ";
    while (line.size() < 1024 * 1024) line += "\xC3\xA9";  // é, two bytes
    hub.publish(meta(), line);
    LogSnapshot snapshot;
    hub.subscribe([](const LogStreamEntry&) {}, std::nullopt, snapshot);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.line(0), "before");
    const std::string_view kept = snapshot.line(1);
    EXPECT_LE(snapshot.timestamp(1).size() + snapshot.tag(1).size() + kept.size(), LogHub::kMostRecordBytes);
    EXPECT_TRUE(kept.starts_with("head \xC3\xA9")) << kept.substr(0, 20);
    const std::string tail = "... (" + std::to_string(line.size()) + " bytes)";
    ASSERT_TRUE(kept.ends_with(tail)) << kept.substr(kept.size() - 40);
    EXPECT_TRUE(kept.substr(0, kept.size() - tail.size()).ends_with("\xC3\xA9"));
}

}  // namespace
