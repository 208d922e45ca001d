#include "server/utils/log_hub.h"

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
    std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms));
    return std::string(buf, n) + frac;
}

}  // namespace

LogHub& LogHub::instance() {
    // Never destroyed: threads may still log while the process exits.
    static LogHub* hub = new LogHub();
    return *hub;
}

void LogHub::publish(const LogRecordMeta& meta, std::string line) {
    LogStreamEntry entry;
    if (meta.time) entry.timestamp = format_timestamp(*meta.time);
    entry.severity = log::severity_name(meta.severity);
    entry.tag = std::string(log::tag_or_function(meta.tag, meta.function.c_str()));
    entry.line = std::move(line);

    std::vector<LogSubscriber> callbacks;
    {
        std::lock_guard lock(mutex_);
        entry.seq = next_seq_++;
        if (subscribers_.empty()) {
            next_entry_locked() = std::move(entry);
            return;
        }
        next_entry_locked() = entry;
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

LogStreamEntry& LogHub::next_entry_locked() {
    if (history_.size() < kHistoryLimit) {
        if (history_.empty()) history_.reserve(kHistoryLimit);
        LogStreamEntry& entry = history_.emplace_back();
        // Room for most lines, so that once the ring is full its entries
        // take new lines without allocating.
        entry.line.reserve(kReservedLine);
        return entry;
    }
    LogStreamEntry& oldest = history_[oldest_];
    oldest_ = (oldest_ + 1) % kHistoryLimit;
    return oldest;
}

void LogHub::publish_batch(std::string_view timestamp, std::string_view tag, std::span<const LogBatchRecord> records) {
    std::vector<LogStreamEntry> published;
    std::vector<LogSubscriber> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const LogBatchRecord& record : records) {
            LogStreamEntry& entry = next_entry_locked();
            entry.seq = next_seq_++;
            entry.timestamp.assign(timestamp);
            entry.severity.assign(log::severity_name(record.severity));
            entry.tag.assign(tag);
            entry.line.assign(record.line);
            if (!subscribers_.empty()) published.push_back(entry);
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
        const LogStreamEntry& e = history_[(oldest_ + i) % history_.size()];
        if (!last_seen || e.seq > *last_seen) snapshot.push_back(e);
    }
    std::string id = "log-sub-" + std::to_string(next_subscriber_++);
    subscribers_[id] = std::move(callback);
    return id;
}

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
