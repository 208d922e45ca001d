#pragma once
// The in-memory end of logging: numbers every record, keeps the latest 5000
// and hands new ones to subscribers (the WebSocket log streams).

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

#include "server/utils/log.h"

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

class LogHub {
public:
    static constexpr size_t kHistoryLimit = 5000;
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
    std::string subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen,
                          std::vector<LogStreamEntry>& snapshot);
    void unsubscribe(const std::string& id);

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
    };

    // The record a new one fills, numbered: once the history is full, the
    // oldest one, in place, its text keeping its storage.
    Kept& next_kept_locked();
    // Calls each subscriber with each entry, outside the lock; one that throws is ignored.
    static void call_subscribers(const std::vector<LogSubscriber>& callbacks, std::span<const LogStreamEntry> entries);

    std::mutex mutex_;
    // The latest records in order from oldest_, a ring once kHistoryLimit are kept.
    std::vector<Kept> history_;
    size_t oldest_ = 0;
    std::unordered_map<std::string, LogSubscriber> subscribers_;
    uint64_t next_seq_ = 1;
    uint64_t next_subscriber_ = 1;
};

// {"line", "seq", "severity", "tag", "timestamp"}
nlohmann::json log_entry_to_json(const LogStreamEntry& entry);

}  // namespace nimbo::utils
