/*
 * Keeps, for each open connection, a record, an outbound queue and a receive buffer under mutex_,
 * with two running byte totals beside them. A producer queues a shared message, sets
 * writes_pending_ and wakes the service loop once the mutex is free. The service thread then calls
 * sweep for the handles that want a write callback, and next_out in each callback for one frame. A
 * connection past a bound is only marked here; its entry stays until the service thread has closed
 * it and calls remove. Methods named _locked expect the caller to hold mutex_.
 */
#include "server/front/websocket/websocket_connections.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

// Set while this thread wakes the service loop. Library-callback hand-off, no request's state: the
// library's log callback that reads it runs inside lws_cancel_service and is handed nothing of ours.
thread_local bool t_waking = false;

// Both callers hold lifecycle_mutex_, which is not recursive: a library log line sent through the
// log streams from inside this call would reach wake() and lock it again on the same thread.
void cancel_service(lws_context* context) {
    t_waking = true;
    lws_cancel_service(context);
    t_waking = false;
}

}  // namespace

bool waking_service_loop() { return t_waking; }

WsConnectionTable::WsConnectionTable(WsLimits limits) : limits_(limits) {}

// The id must be new. For one still open, only record and handle would be replaced, and the old
// queue, flags and byte counts would carry over.
void WsConnectionTable::add(uint64_t id, lws* handle, WsConnection record) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[id];
    entry.record = std::move(record);
    entry.handle = handle;
}

std::optional<WsConnection> WsConnectionTable::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    WsConnection record = std::move(it->second.record);
    // Both drops come before the erase, since they take this entry's share off the totals; a text
    // that other queues still hold stays counted.
    drop_queue_locked(it->second);
    drop_received_locked(it->second);
    entries_.erase(it);
    std::erase_if(overflows_, [id](const Overflow& overflow) { return overflow.id == id; });
    return record;
}

std::vector<std::pair<uint64_t, WsConnection>> WsConnectionTable::remove_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<uint64_t, WsConnection>> records;
    records.reserve(entries_.size());
    for (auto& [id, entry] : entries_) records.emplace_back(id, std::move(entry.record));
    entries_.clear();
    overflows_.clear();
    // With every queue and buffer gone the totals are zero by definition, so no message is
    // forgotten one by one.
    total_bytes_ = 0;
    received_bytes_ = 0;
    return records;
}

// Returns a copy, so the caller reads it without the lock and sees no later update.
std::optional<WsConnection> WsConnectionTable::find(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.record;
}

// The callback runs with mutex_ held, so calling a table method that locks it would deadlock; the
// same holds for match in any and send_to_matching.
bool WsConnectionTable::update(uint64_t id, const std::function<void(WsConnection&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    change(it->second.record);
    return true;
}

bool WsConnectionTable::any(const std::function<bool(const WsConnection&)>& match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : entries_) {
        if (match(entry.record)) return true;
    }
    return false;
}

// The pointers outlive the lock, but the library frees a handle when its connection closes, so
// they are for the service thread to use at once.
std::vector<lws*> WsConnectionTable::handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<lws*> handles;
    handles.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) handles.push_back(entry.handle);
    return handles;
}

void WsConnectionTable::send_json(uint64_t id, const nlohmann::json& message) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    send_text(id, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WsConnectionTable::send_text(uint64_t id, std::string text) { send_to_each({id}, std::move(text)); }

void WsConnectionTable::send_to_matching(const std::function<bool(const WsConnection&)>& match, std::string text) {
    const auto shared = std::make_shared<Message>(Message{.text = std::move(text)});
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (!match(entry.record)) continue;
            // This may overflow other connections too, but it erases no entry, so the loop's
            // iteration stays valid.
            queue_locked(id, entry, shared);
            // Set even if the connection overflowed instead of taking the message: its close frame
            // needs the wake as well.
            queued = true;
        }
    }
    if (queued) wake();
}

// Ids that are not open are skipped. An id listed twice gets the message twice.
void WsConnectionTable::send_to_each(const std::vector<uint64_t>& ids, std::string text) {
    const auto shared = std::make_shared<Message>(Message{.text = std::move(text)});
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const uint64_t id : ids) {
            const auto it = entries_.find(id);
            if (it == entries_.end()) continue;
            queue_locked(id, it->second, shared);
            queued = true;
        }
    }
    if (queued) wake();
}

void WsConnectionTable::hold(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.held = true;
    // Marks where release inserts: with two messages waiting now and three arriving during the
    // hold, the first message goes in at index 2, after the older two.
    it->second.held_from = it->second.outbound.size();
}

void WsConnectionTable::release(uint64_t id, std::string first) {
    // Read before the move below, which leaves the string's size unspecified.
    const size_t size = first.size();
    release_with(id, {.message = std::make_shared<Message>(Message{.text = std::move(first)}), .counted = size});
}

// The source must not be null: its count is read here, before the table is locked.
void WsConnectionTable::release(uint64_t id, std::shared_ptr<WsMessageSource> first) {
    const size_t size = first->counted_bytes();
    release_with(id, {.message = std::make_shared<Message>(Message{.source = std::move(first)}), .counted = size});
}

void WsConnectionTable::release_with(uint64_t id, Outgoing first) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        Entry& entry = it->second;
        entry.held = false;
        // The close is already pending through overflow_locked, and next_out reports it whether or
        // not the connection is held.
        if (entry.overflowed) return;
        // Ahead of what arrived while held, whatever its size: it was asked for.
        const size_t at = std::min(entry.held_from, entry.outbound.size());
        // No limit is checked here, but the bytes count: under a limit of 8 MiB, a first message
        // of 7 MiB leaves 1 MiB for later ones until its frames go out.
        entry.queued_bytes += first.counted;
        hold_locked(first);
        entry.outbound.insert(entry.outbound.begin() + static_cast<std::ptrdiff_t>(at), std::move(first));
        // Messages queued during the hold did not set this flag, so this also announces them.
        writes_pending_ = true;
        close_slowest_locked();
    }
    wake();
}

void WsConnectionTable::source_ready() {
    // Set before the wake: a loop that woke first would find the flag clear, sweep nothing and
    // wait again.
    writes_pending_ = true;
    wake();
}

void WsConnectionTable::queue_locked(uint64_t id, Entry& entry, const std::shared_ptr<Message>& message) {
    if (entry.overflowed) return;
    const size_t size = message->text.size();
    // With a limit of 8 MiB and 6 MiB waiting, a 3 MiB message overflows the connection, while an
    // empty queue takes even 9 MiB.
    if (!entry.outbound.empty() && entry.queued_bytes + size > limits_.max_queued_bytes) {
        overflow_locked(id, entry, false);
        return;
    }
    entry.queued_bytes += size;
    entry.outbound.push_back({.message = message, .counted = size});
    hold_locked(entry.outbound.back());
    if (!entry.held) writes_pending_ = true;
    // May overflow this very entry, so its queue can be empty on return.
    close_slowest_locked();
}

void WsConnectionTable::overflow_locked(uint64_t id, Entry& entry, bool for_total) {
    // No handle here: sweep takes it from the entry while it is open.
    overflows_.push_back({.id = id, .queued_bytes = entry.queued_bytes, .for_total = for_total});
    entry.overflowed = true;
    drop_queue_locked(entry);
    writes_pending_ = true;
}

// Five queues holding 7 MiB of different text each make 35 MiB; against a bound of 32 MiB one is
// dropped and 28 MiB remain. Dropping a queue whose texts others share frees little, so the loop
// may take several. Each turn empties one queue, which ends it.
void WsConnectionTable::close_slowest_locked() {
    while (total_bytes_ > limits_.max_total_queued_bytes) {
        uint64_t slowest = 0;
        Entry* behind = nullptr;
        for (auto& [id, entry] : entries_) {
            if (entry.outbound.empty() || (behind && entry.queued_bytes <= behind->queued_bytes)) continue;
            slowest = id;
            behind = &entry;
        }
        if (!behind) return;
        overflow_locked(slowest, *behind, true);
    }
}

// The first queue to take a message pays for its body, and every queue pays kEntryBytes: a
// 1000-byte text in three queues counts 1000 + 3 * kEntryBytes. Unlike queued_bytes, the body
// stays counted in full until the last queue lets go of it.
void WsConnectionTable::hold_locked(const Outgoing& queued) {
    total_bytes_ += kEntryBytes;
    if (queued.message->queues++ == 0) total_bytes_ += queued.message->held_bytes();
}

void WsConnectionTable::forget_locked(const Outgoing& queued) {
    total_bytes_ -= kEntryBytes;
    if (--queued.message->queues == 0) total_bytes_ -= queued.message->held_bytes();
}

void WsConnectionTable::drop_queue_locked(Entry& entry) {
    for (const Outgoing& message : entry.outbound) forget_locked(message);
    entry.outbound.clear();
    entry.front_sent = 0;
    entry.queued_bytes = 0;
}

size_t WsConnectionTable::total_queued_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_bytes_;
}

WsReceive WsConnectionTable::append_received(uint64_t id, const char* data, size_t length, bool message_ends,
                                             std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return WsReceive::Unknown;
    Entry& entry = it->second;
    // Dropped for another's room, it reads nothing more.
    if (entry.unfinished_dropped) return WsReceive::TotalTooLarge;
    std::string& buffer = entry.receive_buffer;
    if (buffer.size() + length > limits_.max_message_bytes) {
        drop_received_locked(entry);
        return WsReceive::TooLarge;
    }
    // A frame that ends its message is handed on at once: only what stays counts.
    if (!message_ends && received_bytes_ + length > limits_.max_total_received_bytes &&
        !make_received_room_locked(entry, buffer.size() + length, length)) {
        drop_received_locked(entry);
        return WsReceive::TotalTooLarge;
    }
    buffer.append(data, length);
    if (!message_ends) {
        received_bytes_ += length;
        return WsReceive::Partial;
    }
    // The last frame was never counted, so only the earlier ones come off: after fragments of 4000
    // and 3000, a final 500 makes a buffer of 7500, and 7000 is subtracted.
    received_bytes_ -= buffer.size() - length;
    message = std::move(buffer);
    // A moved-from string has unspecified contents; the next message must start from an empty
    // buffer for the counts to hold.
    buffer = std::string();
    return WsReceive::Complete;
}

// With other buffers of 16, 16, 16 and 12 MiB, own at 3 and 2 more needed, 65 passes a bound of
// 64: one of the 16s goes and 49 fits. On a tie own loses.
bool WsConnectionTable::make_received_room_locked(const Entry& own, size_t own_bytes, size_t needed) {
    while (received_bytes_ + needed > limits_.max_total_received_bytes) {
        Entry* largest = nullptr;
        uint64_t largest_id = 0;
        for (auto& [id, entry] : entries_) {
            if (&entry != &own && (!largest || entry.receive_buffer.size() > largest->receive_buffer.size())) {
                largest = &entry;
                largest_id = id;
            }
        }
        if (!largest || largest->receive_buffer.size() <= own_bytes) return false;
        // Noted before the drop empties the buffer. The handle can be stored directly because
        // on_receive takes this list right after append_received, on the same thread.
        unfinished_closes_.push_back(
            {.id = largest_id, .handle = largest->handle, .dropped_bytes = largest->receive_buffer.size()});
        drop_received_locked(*largest);
        largest->unfinished_dropped = true;
    }
    return true;
}

std::vector<WsConnectionTable::UnfinishedClose> WsConnectionTable::take_unfinished_closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(unfinished_closes_, {});
}

void WsConnectionTable::drop_received_locked(Entry& entry) {
    received_bytes_ -= entry.receive_buffer.size();
    // Swapping with a temporary frees the memory; clear() would keep the capacity.
    std::string().swap(entry.receive_buffer);
}

size_t WsConnectionTable::total_received_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_bytes_;
}

WsConnectionTable::Sweep WsConnectionTable::sweep() {
    Sweep sweep;
    // Cleared before the queues are read: a message queued after the scan sets it again and is
    // found next time. Clearing it afterwards could lose that message. An idle turn takes no lock.
    if (!writes_pending_.exchange(false)) return sweep;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : entries_) {
        if (entry.overflowed || (!entry.held && !entry.outbound.empty())) sweep.writable.push_back(entry.handle);
    }
    // A connection that closed since it overflowed has freed its handle.
    for (Overflow& overflow : overflows_) {
        const auto it = entries_.find(overflow.id);
        if (it == entries_.end()) continue;
        overflow.handle = it->second.handle;
        sweep.overflows.push_back(overflow);
    }
    overflows_.clear();
    return sweep;
}

WsConnectionTable::Next WsConnectionTable::next_out(uint64_t id, size_t max_bytes, Frame& frame) {
    std::shared_ptr<WsMessageSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return Next::Nothing;
        Entry& entry = it->second;
        // Both close states come before the held check, so a held connection is still closed.
        if (entry.unfinished_dropped) return Next::CloseUnfinished;
        if (entry.overflowed) return Next::Close;
        if (entry.held || entry.outbound.empty()) return Next::Nothing;
        Outgoing& front = entry.outbound.front();
        if (!front.message->source) {
            const std::string& message = front.message->text;
            // At a max_bytes of 16384, a 40000-byte text goes out as 16384, 16384 and 7232 bytes.
            // An empty text gives one empty frame that both starts and ends its message.
            const size_t length = std::min(max_bytes, message.size() - entry.front_sent);
            frame.bytes.assign(message, entry.front_sent, length);
            frame.starts_message = entry.front_sent == 0;
            entry.front_sent += length;
            count_sent_locked(entry, length);
            frame.ends_message = entry.front_sent == message.size();
            if (frame.ends_message) {
                forget_locked(front);
                // This may free the message, so front and message must not be used afterwards.
                entry.outbound.pop_front();
                entry.front_sent = 0;
            }
            frame.more = !entry.outbound.empty();
            return Next::Frame;
        }
        // This copy keeps the source alive outside the lock, even if the queue is dropped
        // meanwhile.
        source = front.message->source;
    }
    return next_made(id, max_bytes, std::move(source), frame);
}

WsConnectionTable::Next WsConnectionTable::next_made(uint64_t id, size_t max_bytes,
                                                     std::shared_ptr<WsMessageSource> source, Frame& frame) {
    std::string bytes;
    const bool more = source->next(bytes, max_bytes);
    // Being made: source_ready wakes the loop for it.
    if (bytes.empty() && more) return Next::Nothing;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return Next::Nothing;
    Entry& entry = it->second;
    if (entry.overflowed) return Next::Close;
    // Only the service thread takes messages off the front: another one there
    // means this one was dropped with its queue.
    if (entry.outbound.empty() || entry.outbound.front().message->source != source) return Next::Nothing;
    frame.starts_message = entry.front_sent == 0;
    entry.front_sent += bytes.size();
    count_sent_locked(entry, bytes.size());
    frame.bytes = std::move(bytes);
    frame.ends_message = !more;
    if (frame.ends_message) {
        // Takes off what the source counted but never made: counted at 1000 with 900 made, the
        // last 100 go here.
        count_sent_locked(entry, entry.outbound.front().counted);
        forget_locked(entry.outbound.front());
        entry.outbound.pop_front();
        entry.front_sent = 0;
    }
    frame.more = !entry.outbound.empty();
    return Next::Frame;
}

void WsConnectionTable::count_sent_locked(Entry& entry, size_t bytes) {
    Outgoing& front = entry.outbound.front();
    // A source may make more than it counted; the cap keeps both unsigned counts from wrapping.
    const size_t counted = std::min(bytes, front.counted);
    front.counted -= counted;
    entry.queued_bytes -= counted;
}

void WsConnectionTable::set_context(lws_context* context) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    context_ = context;
}

lws_context* WsConnectionTable::take_context() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    // stop_with clears running_ first, so the loop woken here sees it and ends. Later wake() calls
    // find no context, and the caller destroys the one returned.
    if (context_) cancel_service(context_);
    return std::exchange(context_, nullptr);
}

void WsConnectionTable::wake() {
    // Held through the library call, so take_context cannot hand the context over for destruction
    // while another thread is waking it.
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (context_) cancel_service(context_);
}

}  // namespace nimbo
