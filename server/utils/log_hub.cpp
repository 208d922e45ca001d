/*
 * Stores log records in a fixed-size ring and passes copies of them to subscribers. Both publish
 * paths fill the next slot under mutex_, copy the callbacks, release the lock and only then call
 * them, so a callback may itself log, subscribe or unsubscribe. subscribe takes its snapshot and
 * registers under that same lock, so a record is either in the snapshot or sent to the callback.
 */
#include "server/utils/log_hub.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

namespace nimbo::utils {
namespace {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    std::time_t seconds = system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    char frac[8];
    // Padded to three digits, so 7 ms gives ".007" and the text has a fixed width.
    std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms));
    return std::string(buf, n) + frac;
}

}  // namespace

LogHub& LogHub::instance() {
    // Never destroyed: threads may still log while the process exits.
    static LogHub* hub = new LogHub();
    return *hub;
}

void LogHub::Kept::assign(std::string_view timestamp, std::string_view tag, std::string_view line) {
    timestamp_size = static_cast<uint32_t>(timestamp.size());
    tag_size = static_cast<uint32_t>(tag.size());
    size = static_cast<uint32_t>(timestamp.size() + tag.size() + line.size());
    char* out = in_place.data();
    // 256 bytes still fit in place, 257 spill. A time of 23 bytes and a tag of 4 put the line at
    // offset 27.
    if (size > in_place.size()) {
        spilled.resize(size);
        out = spilled.data();
    }
    for (const std::string_view text : {timestamp, tag, line}) out = std::copy_n(text.data(), text.size(), out);
}

std::string_view LogHub::Kept::texts() const {
    // Chosen by size, not by whether spilled is empty: a reused slot may still hold an older
    // record's long text there.
    return size <= in_place.size() ? std::string_view(in_place.data(), size) : std::string_view(spilled);
}

LogStreamEntry LogHub::Kept::entry() const {
    const std::string_view all = texts();
    return {.seq = seq,
            .timestamp = std::string(all.substr(0, timestamp_size)),
            .severity = log::severity_name(severity),
            .tag = std::string(all.substr(timestamp_size, tag_size)),
            .line = std::string(all.substr(timestamp_size + tag_size))};
}

void LogHub::publish(const LogRecordMeta& meta, std::string line) {
    // Formatted before the lock is taken, to keep the locked part short.
    const std::string timestamp = meta.time ? format_timestamp(*meta.time) : std::string();
    const std::string_view tag = log::tag_or_function(meta.tag, meta.function.c_str());
    std::vector<LogSubscriber> callbacks;
    LogStreamEntry entry;
    {
        std::lock_guard lock(mutex_);
        Kept& kept = next_kept_locked();
        kept.severity = meta.severity;
        kept.assign(timestamp, tag, line);
        if (subscribers_.empty()) return;
        // A copy, because another thread may overwrite the slot once the lock is released.
        entry = kept.entry();
        callbacks.reserve(subscribers_.size());
        for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
    }
    call_subscribers(callbacks, {&entry, 1});
}

void LogHub::call_subscribers(const std::vector<LogSubscriber>& callbacks, std::span<const LogStreamEntry> entries) {
    for (const LogStreamEntry& entry : entries) {
        for (const auto& cb : callbacks) {
            try {
                cb(entry);
            } catch (...) {
                // A broken stream must not take down the thread that logged.
            }
        }
    }
}

// The caller holds mutex_, and the reference is good only that long. While the ring fills, oldest_
// stays 0; record 5001 then overwrites index 0 and moves oldest_ to 1, and record 10000 takes
// index 4999 and wraps it back to 0.
LogHub::Kept& LogHub::next_kept_locked() {
    Kept* kept = nullptr;
    if (history_.size() < kHistoryLimit) {
        // Reserved whole, so that no record moves; its memory is touched as records come.
        if (history_.empty()) history_.reserve(kHistoryLimit);
        kept = &history_.emplace_back();
    } else {
        kept = &history_[oldest_];
        oldest_ = (oldest_ + 1) % kHistoryLimit;
    }
    kept->seq = next_seq_++;
    return *kept;
}

void LogHub::publish_batch(std::string_view timestamp, std::string_view tag, std::span<const LogBatchRecord> records) {
    std::vector<LogStreamEntry> published;
    std::vector<LogSubscriber> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const LogBatchRecord& record : records) {
            Kept& kept = next_kept_locked();
            kept.severity = record.severity;
            kept.assign(timestamp, tag, record.line);
            // The lock is held for the whole loop, so the batch gets consecutive numbers and the
            // set of subscribers cannot change midway.
            if (!subscribers_.empty()) published.push_back(kept.entry());
        }
        if (subscribers_.empty()) return;
        callbacks.reserve(subscribers_.size());
        for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
    }
    call_subscribers(callbacks, published);
}

std::string LogHub::subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen,
                              std::vector<LogStreamEntry>& snapshot) {
    std::lock_guard lock(mutex_);
    snapshot.clear();
    snapshot.reserve(history_.size());
    for (size_t i = 0; i < history_.size(); ++i) {
        // Starts at the oldest record and wraps around. An empty history skips the loop, so the
        // modulo does not divide by zero.
        const Kept& kept = history_[(oldest_ + i) % history_.size()];
        // A last_seen of 7 starts the snapshot at 8, or at the oldest record still kept if that is
        // later.
        if (!last_seen || kept.seq > *last_seen) snapshot.push_back(kept.entry());
    }
    std::string id = "log-sub-" + std::to_string(next_subscriber_++);
    subscribers_[id] = std::move(callback);
    return id;
}

// A publish that copied the callbacks earlier may still call this one after the return, so what it
// captures must live that long. An unknown id does nothing.
void LogHub::unsubscribe(const std::string& id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
}

nlohmann::json log_entry_to_json(const LogStreamEntry& entry) {
    return nlohmann::json{{"seq", entry.seq},
                          {"timestamp", entry.timestamp},
                          {"severity", entry.severity},
                          {"tag", entry.tag},
                          {"line", entry.line}};
}

}  // namespace nimbo::utils
