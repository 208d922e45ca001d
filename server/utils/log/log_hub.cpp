/*
 * Keeps recent log records in a bounded ring and passes new ones to subscribers. Both publish
 * calls store through keep_locked under mutex_, then run copies of the callbacks once the lock is
 * released. Records are numbered under that same lock, so kept numbers are consecutive and a
 * reader's last number converts straight into a ring position. Readers get copies in a
 * LogSnapshot, which stays usable while the ring moves on.
 */
#include "server/utils/log/log_hub.h"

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
    std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms));
    return std::string(buf, n) + frac;
}

}  // namespace

LogHub& LogHub::instance() {
    // Never destroyed: threads may still log while the process exits.
    static LogHub* hub = new LogHub();
    return *hub;
}

// The three sizes are the only separators between the texts. The arguments must not view this
// record's own storage, which may be freed or resized before the copy.
void LogHub::Kept::assign(std::string_view timestamp, std::string_view tag, std::string_view line) {
    timestamp_size = static_cast<uint32_t>(timestamp.size());
    tag_size = static_cast<uint32_t>(tag.size());
    size = static_cast<uint32_t>(timestamp.size() + tag.size() + line.size());
    char* out = in_place.data();
    // Up to 256 bytes stay in place. If an earlier record left room for 10,000 bytes, a 300-byte
    // record frees it first (10,000 > 600), while a 6,000-byte one reuses it.
    if (size > in_place.size()) {
        // Room a longer record left behind is not kept for a short one.
        if (spilled.capacity() > 2 * static_cast<size_t>(size)) release();
        spilled.resize(size);
        out = spilled.data();
    } else {
        release();
    }
    for (const std::string_view text : {timestamp, tag, line}) out = std::copy_n(text.data(), text.size(), out);
}

// Swapping gives the memory back; clear() would keep the capacity, which held() counts. The sizes
// stay as they were, so the texts must not be read again before the next assign.
void LogHub::Kept::release() { std::string().swap(spilled); }

std::string_view LogHub::Kept::texts() const {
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

std::string_view LogSnapshot::timestamp(size_t i) const {
    const Item& item = items_[i];
    return std::string_view(texts_).substr(item.at, item.timestamp_size);
}

std::string_view LogSnapshot::tag(size_t i) const {
    const Item& item = items_[i];
    return std::string_view(texts_).substr(item.at + item.timestamp_size, item.tag_size);
}

std::string_view LogSnapshot::line(size_t i) const {
    const Item& item = items_[i];
    // With at 100, a 23-byte time, a 6-byte tag and size 60, the line starts at 129 and is 31
    // bytes long.
    const size_t before = static_cast<size_t>(item.timestamp_size) + item.tag_size;
    return std::string_view(texts_).substr(item.at + before, item.size - before);
}

LogStreamEntry LogSnapshot::entry(size_t i) const {
    return {.seq = seq(i),
            .timestamp = std::string(timestamp(i)),
            .severity = log::severity_name(severity(i)),
            .tag = std::string(tag(i)),
            .line = std::string(line(i))};
}

// Callbacks run without the lock, so a subscriber may call the hub itself without deadlock. In
// return, records published by two threads at once may reach it out of number order.
void LogHub::publish(const LogRecordMeta& meta, std::string line) {
    const std::string timestamp = meta.time ? format_timestamp(*meta.time) : std::string();
    const std::string_view tag = log::tag_or_function(meta.tag, meta.function.c_str());
    std::vector<LogSubscriber> callbacks;
    LogStreamEntry entry;
    {
        std::lock_guard lock(mutex_);
        const Kept& kept = keep_locked(meta.severity, timestamp, tag, line);
        if (subscribers_.empty()) return;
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

LogHub::Kept& LogHub::keep_locked(log::Severity severity, std::string_view timestamp, std::string_view tag,
                                  std::string_view line) {
    Kept* kept = nullptr;
    if (count_ == kHistoryLimit) {
        // The oldest place takes the record, its text keeping its storage.
        kept = &history_[oldest_];
        // Must come before assign: held() describes the old texts only until they are overwritten.
        held_bytes_ -= kept->held();
        oldest_ = (oldest_ + 1) % kHistoryLimit;
        --count_;
    } else {
        // With oldest_ 10 and count_ 20 in a ring still filling, this is 30, a new place at the
        // end. With oldest_ 4990 and count_ 20 it wraps to 10, a place already used and since
        // dropped.
        const size_t at = (oldest_ + count_) % kHistoryLimit;
        // Reserved whole, so that no record moves; its memory is touched as records come.
        if (history_.empty()) history_.reserve(kHistoryLimit);
        kept = at == history_.size() ? &history_.emplace_back() : &history_[at];
    }
    ++count_;
    kept->seq = next_seq_++;
    kept->severity = severity;
    if (timestamp.size() + tag.size() + line.size() > kMostRecordBytes) {
        // The cap on what is subtracted leaves the line at least half the limit. With 30 bytes of
        // time and tag, room is 524258 and the excerpt gets 524194; the 64 spare bytes take its
        // "... (<size> bytes)" ending.
        const size_t room = kMostRecordBytes - std::min(kMostRecordBytes / 2, timestamp.size() + tag.size());
        kept->assign(timestamp, tag, log::excerpt(line, room - 64));
    } else {
        kept->assign(timestamp, tag, line);
    }
    // Dropping starts at the oldest end and stops at one record, so the record just stored
    // survives and the returned reference stays good while the lock is held.
    held_bytes_ += kept->held();
    while (held_bytes_ > kHistoryBytes && count_ > 1) drop_oldest_locked();
    return *kept;
}

// Needs at least one kept record. The place itself stays in history_ for reuse; only its spilled
// text is freed.
void LogHub::drop_oldest_locked() {
    Kept& kept = history_[oldest_];
    held_bytes_ -= kept.held();
    kept.release();
    oldest_ = (oldest_ + 1) % kHistoryLimit;
    --count_;
}

void LogHub::publish_batch(std::string_view timestamp, std::string_view tag, std::span<const LogBatchRecord> records) {
    std::vector<LogStreamEntry> published;
    std::vector<LogSubscriber> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const LogBatchRecord& record : records) {
            const Kept& kept = keep_locked(record.severity, timestamp, tag, record.line);
            // Copied at once, because a later record of the same batch may push this one out of
            // the ring.
            if (!subscribers_.empty()) published.push_back(kept.entry());
        }
        if (subscribers_.empty()) return;
        callbacks.reserve(subscribers_.size());
        for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
    }
    call_subscribers(callbacks, published);
}

// Copying and registering under one lock leaves no gap: a record is either in the snapshot or goes
// to the callback, never both. The callback may run before this returns.
std::string LogHub::subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen, LogSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    snapshot.texts_.clear();
    snapshot.items_.clear();
    const size_t first = first_after_locked(last_seen);
    // Sizes are summed first so that each block is allocated once.
    size_t bytes = 0;
    for (size_t i = first; i < count_; ++i) bytes += kept_locked(i).size;
    snapshot.texts_.reserve(bytes);
    snapshot.items_.reserve(count_ - first);
    for (size_t i = first; i < count_; ++i) append_to(snapshot, kept_locked(i));
    return add_subscriber_locked(std::move(callback));
}

std::string LogHub::subscribe(LogSubscriber callback) {
    std::lock_guard lock(mutex_);
    return add_subscriber_locked(std::move(callback));
}

std::string LogHub::add_subscriber_locked(LogSubscriber callback) {
    std::string id = "log-sub-" + std::to_string(next_subscriber_++);
    subscribers_[id] = std::move(callback);
    return id;
}

size_t LogHub::first_after_locked(std::optional<uint64_t> last_seen) const {
    // The kept records' numbers follow one another from the oldest's.
    if (!last_seen || count_ == 0) return 0;
    const uint64_t oldest = history_[oldest_].seq;
    // With records 101 to 150 kept, last_seen 120 gives 20 (record 121), 90 gives 0, and 400 is
    // capped at 50, meaning nothing to send.
    return *last_seen < oldest ? 0 : static_cast<size_t>(std::min<uint64_t>(*last_seen - oldest + 1, count_));
}

void LogHub::append_to(LogSnapshot& snapshot, const Kept& kept) {
    // The offset is taken before the append, while the text's end is still where this record
    // begins.
    snapshot.items_.push_back({.seq = kept.seq,
                               .severity = kept.severity,
                               .timestamp_size = kept.timestamp_size,
                               .tag_size = kept.tag_size,
                               .size = kept.size,
                               .at = snapshot.texts_.size()});
    snapshot.texts_.append(kept.texts());
}

LogRange LogHub::copy_since(uint64_t after, size_t max_bytes, LogSnapshot& batch) const {
    batch.texts_.clear();
    batch.items_.clear();
    std::lock_guard lock(mutex_);
    // The size is checked before each copy, so the last record may pass the bound: with 400-byte
    // records and a bound of 1000, three are taken.
    for (size_t i = first_after_locked(after); i < count_ && batch.texts_.size() < max_bytes; ++i)
        append_to(batch, kept_locked(i));
    const uint64_t through = next_seq_ - 1;
    // Describes the hub, not the batch, which may stop earlier. If records 101 to 150 are kept,
    // this is 100 and 150; a caller that asked after 50 can tell that 51 to 100 are gone.
    return {.after = count_ > 0 ? history_[oldest_].seq - 1 : through, .through = through};
}

std::string LogHub::subscribe(LogSubscriber callback, std::optional<uint64_t> last_seen,
                              std::vector<LogStreamEntry>& snapshot) {
    LogSnapshot taken;
    std::string id = subscribe(std::move(callback), last_seen, taken);
    snapshot.clear();
    snapshot.reserve(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) snapshot.push_back(taken.entry(i));
    return id;
}

// An unknown id does nothing. A publish that has already copied the callback may still call it
// after this returns, so what it uses must outlive that call.
void LogHub::unsubscribe(const std::string& id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
}

size_t LogHub::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_bytes_;
}

// Texts go in unchecked; by default nlohmann's dump() throws on a string that is not valid UTF-8.
nlohmann::json log_entry_to_json(const LogStreamEntry& entry) {
    return nlohmann::json{{"seq", entry.seq},
                          {"timestamp", entry.timestamp},
                          {"severity", entry.severity},
                          {"tag", entry.tag},
                          {"line", entry.line}};
}

}  // namespace nimbo::utils
