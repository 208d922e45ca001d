#pragma once
// The in-memory end of logging: numbers every record, keeps the latest 5000
// within a bound on their bytes, and hands new ones to subscribers (the
// WebSocket log streams).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/log/log.h"

namespace nimbo::utils {

struct LogStreamEntry {
    uint64_t seq = 0;
    std::string timestamp;  // "%Y-%m-%d %H:%M:%S.mmm", local time; empty when unknown
    std::string severity;   // "Trace" ... "Fatal"
    std::string tag;        // tag, else function, else "log"
    std::string line;       // the formatted line without its newline
};

// What the logging front end knows about one record.
struct LogRecordMeta {
    log::Severity severity = log::Severity::Info;
    std::string tag;
    std::string function;
    std::optional<std::chrono::system_clock::time_point> time;
};

// A record of publish_batch: its line without the newline.
struct LogBatchRecord {
    log::Severity severity = log::Severity::Info;
    std::string_view line;
};

using LogSubscriber = std::function<void(const LogStreamEntry&)>;

// The records the hub keeps at a moment: those numbered after `after` up to
// `through` (both the last record numbered, 0 before any, when it keeps none).
struct LogRange {
    uint64_t after = 0;
    uint64_t through = 0;
};

// The records a subscriber starts from, copied out of the hub under its lock
// in two blocks (their texts one after the other, and where each begins), so
// that taking one costs a copy of bytes however many records it holds.
class LogSnapshot {
public:
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    uint64_t seq(size_t i) const { return items_[i].seq; }
    log::Severity severity(size_t i) const { return items_[i].severity; }
    std::string_view timestamp(size_t i) const;
    std::string_view tag(size_t i) const;
    std::string_view line(size_t i) const;
    LogStreamEntry entry(size_t i) const;
    // Bytes of every record's time, tag and line together.
    size_t text_bytes() const { return texts_.size(); }

private:
    friend class LogHub;
    struct Item {
        uint64_t seq = 0;
        log::Severity severity = log::Severity::Info;
        uint32_t timestamp_size = 0;
        uint32_t tag_size = 0;
        uint32_t size = 0;  // of the three texts
        size_t at = 0;      // where they begin in texts_
    };
    std::string texts_;
    std::vector<Item> items_;
};

class LogHub {
public:
    static constexpr size_t kHistoryLimit = 5000;
    // The most bytes the kept records' texts take together: past it the
    // oldest records go first, so that a flood of long lines costs the hub,
    // and each new subscriber's snapshot, no more.
    static constexpr size_t kHistoryBytes = 4 * 1024 * 1024;
    // A record's time, tag and line together are kept up to this many bytes;
    // a longer line is kept as its excerpt (log::excerpt).
    static constexpr size_t kMostRecordBytes = kHistoryBytes / 8;
    // The bytes each kept record reserves for its texts (its time, tag and line).
    static constexpr size_t kReservedTexts = 256;

    static LogHub& instance();

    LogHub() = default;
    LogHub(const LogHub&) = delete;
    LogHub& operator=(const LogHub&) = delete;

    // Stores the record and calls every subscriber on this thread, outside the
    // hub's lock. A subscriber that throws is ignored.
    void publish(const LogRecordMeta& meta, std::string line);
    // Stores the records in order under one lock, each with `timestamp` and
    // `tag` (LogStreamEntry's), then calls the subscribers as publish does.
    void publish_batch(std::string_view timestamp, std::string_view tag, std::span<const LogBatchRecord> records);

    // Fills snapshot with the buffered records after last_seen (all of them
    // without it) and registers the callback; every later record reaches it.
    std::string subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen, LogSnapshot& snapshot);
    std::string subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen,
                          std::vector<LogStreamEntry>& snapshot);
    // Registers the callback alone; every record from now on reaches it.
    std::string subscribe(LogSubscriber callback);
    void unsubscribe(const std::string& id);

    // Fills `batch` with the kept records numbered after `after` (every kept
    // one when `after` is older than the oldest), oldest first, until their
    // texts reach `max_bytes` (at least one while there is one); tells what
    // the hub keeps then.
    LogRange copy_since(uint64_t after, size_t max_bytes, LogSnapshot& batch) const;

    // Bytes the kept records' texts hold now: at most kHistoryBytes.
    size_t held_bytes() const;

private:
    // A record as the history keeps it: its time, tag and line one after the
    // other in one text, in place when they fit, so that keeping most records
    // allocates nothing.
    struct Kept {
        // The texts' place is left as it is: only what assign writes is read.
        Kept() {}

        uint64_t seq = 0;
        log::Severity severity = log::Severity::Info;
        uint32_t timestamp_size = 0;
        uint32_t tag_size = 0;
        uint32_t size = 0;  // of the texts
        std::array<char, kReservedTexts> in_place;
        std::string spilled;  // the texts when they do not fit in place

        void assign(std::string_view timestamp, std::string_view tag, std::string_view line);
        std::string_view texts() const;
        LogStreamEntry entry() const;
        // The bytes its texts take: their size, or the spilled room when larger.
        size_t held() const { return size <= in_place.size() ? size : std::max<size_t>(size, spilled.capacity()); }
        void release();
    };

    // Keeps a record in the place of the oldest once the history is full,
    // then drops the oldest records while the texts pass kHistoryBytes.
    Kept& keep_locked(log::Severity severity, std::string_view timestamp, std::string_view tag, std::string_view line);
    void drop_oldest_locked();
    // Where the first record after last_seen is, counted from the oldest kept.
    size_t first_after_locked(std::optional<uint64_t> last_seen) const;
    const Kept& kept_locked(size_t i) const { return history_[(oldest_ + i) % kHistoryLimit]; }
    static void append_to(LogSnapshot& snapshot, const Kept& kept);
    std::string add_subscriber_locked(LogSubscriber callback);
    // Calls each subscriber with each entry, outside the lock; one that throws is ignored.
    static void call_subscribers(const std::vector<LogSubscriber>& callbacks, std::span<const LogStreamEntry> entries);

    mutable std::mutex mutex_;
    // The latest records, count_ of them in order from oldest_, in a ring of
    // kHistoryLimit places filled as records come.
    std::vector<Kept> history_;
    size_t oldest_ = 0;
    size_t count_ = 0;
    size_t held_bytes_ = 0;  // the kept records' held() together
    std::unordered_map<std::string, LogSubscriber> subscribers_;
    uint64_t next_seq_ = 1;
    uint64_t next_subscriber_ = 1;
};

// {"line", "seq", "severity", "tag", "timestamp"}
nlohmann::json log_entry_to_json(const LogStreamEntry& entry);

}  // namespace nimbo::utils
