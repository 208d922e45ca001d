#pragma once
// The connections of one WebSocket server as every thread sees them: the
// record of each established connection, its outbound queue and the message
// being reassembled from its frames. A message queued for several
// connections (a log record, a span) is held once, by every queue it waits
// in, until the last of them sent it.
//
// Concurrency: any thread may queue a message; only the service thread hands
// the library a connection handle. One mutex guards every connection; no log
// line is written and no library, log hub, span registry or session call is
// made while it is held (a log line would come back here through the log
// streams). The lifecycle mutex guards the context pointer that wakes the
// service loop; it is never held together with the connections mutex.
// Log subscribers, span listeners and realtime sessions hold the table, not
// the server, so a call that arrives after the server stopped finds no
// connection and drops its message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/front/websocket/websocket_paths.h"

struct lws;
struct lws_context;

namespace nimbo {

// Bounds of one connection.
struct WsLimits {
    // Bytes waiting in the outbound queue: a message that would pass it
    // (unless the queue is empty) closes the connection with 1008, since its
    // reader cannot keep up.
    size_t max_queued_bytes = 8 * 1024 * 1024;
    // What every connection's queue holds together, a message that several
    // hold counted once: past it the connection furthest behind is closed
    // with 1008, then the next, until the rest fit.
    size_t max_total_queued_bytes = 32 * 1024 * 1024;
    // One received message across all its fragments: past it the connection
    // is closed with 1009.
    size_t max_message_bytes = 16 * 1024 * 1024;
    // What every connection's unfinished message holds together: a frame
    // that would pass it closes its connection with 1009. Room for four
    // messages of the largest size at once.
    size_t max_total_received_bytes = 64 * 1024 * 1024;
    // Audio a realtime session holds for transcription (16 kHz 16-bit mono:
    // ten minutes); the session refuses audio beyond it.
    size_t max_buffered_audio_bytes = 10 * 60 * 16000 * 2;
};

// One established connection.
struct WsConnection {
    WsEndpointKind kind = WsEndpointKind::None;
    std::string session_id;         // the realtime session; empty for other kinds
    std::string token;              // the credential presented, without "Bearer "
    std::string token_hash;         // its salted digest, as spans carry it
    std::string client_session_id;  // from the upgrade's query or an "auth" message
    bool authenticated = false;
};

enum class WsReceive {
    Partial,
    Complete,
    TooLarge,       // the message would pass max_message_bytes
    TotalTooLarge,  // the unfinished messages together would pass max_total_received_bytes
    Unknown,
};

// A message whose text is made as it goes out, a frame at a time, and handed
// to the service thread outside the table's lock: a log snapshot, whose whole
// text made at once would take memory, and made on the service thread would
// hold every other connection, for as long as it takes.
class WsMessageSource {
public:
    virtual ~WsMessageSource() = default;
    // Appends the message's next bytes to `out`, at most `max_bytes` of them;
    // false once the message has no more. None with more to come: they are
    // being made, and the source calls the table's source_ready once they are.
    virtual bool next(std::string& out, size_t max_bytes) = 0;
    // The bytes the message counts for against the queue limit until it is sent.
    virtual size_t counted_bytes() const = 0;
    // The most bytes it holds in memory of its own until it is sent, as the
    // bound on every queue together counts it; the same for the message's life.
    virtual size_t held_bytes() const { return counted_bytes(); }
};

// True while this thread is inside the library's wake-up call, which runs
// under the lifecycle mutex: a library log line written then must not go
// through the log streams, which would wake the loop again.
bool waking_service_loop();

class WsConnectionTable {
public:
    explicit WsConnectionTable(WsLimits limits);
    WsConnectionTable(const WsConnectionTable&) = delete;
    WsConnectionTable& operator=(const WsConnectionTable&) = delete;

    const WsLimits& limits() const { return limits_; }

    // --- Service thread: the connection set.
    void add(uint64_t id, lws* handle, WsConnection record);
    // The record taken out, with its queue and buffer dropped; absent when
    // the id is not open.
    std::optional<WsConnection> remove(uint64_t id);
    // Every record taken out, with its id.
    std::vector<std::pair<uint64_t, WsConnection>> remove_all();
    std::optional<WsConnection> find(uint64_t id) const;
    // Runs change on the open record under the lock (it must not log);
    // false when the id is not open.
    bool update(uint64_t id, const std::function<void(WsConnection&)>& change);
    bool any(const std::function<bool(const WsConnection&)>& match) const;
    // The library handle of every open connection.
    std::vector<lws*> handles() const;

    // --- Any thread: outbound messages. A message for an id that is not
    // open is dropped without a trace.
    void send_json(uint64_t id, const nlohmann::json& message);
    void send_text(uint64_t id, std::string text);
    // Queues the same text, held once, for every open connection that
    // matches, in one pass under the lock.
    void send_to_matching(const std::function<bool(const WsConnection&)>& match, std::string text);
    // The same for each of the connections named.
    void send_to_each(const std::vector<uint64_t>& ids, std::string text);
    // Holds back the connection's messages until release, which queues
    // `first` ahead of them (a log snapshot ahead of the live records that
    // arrived while it was taken).
    void hold(uint64_t id);
    void release(uint64_t id, std::string first);
    void release(uint64_t id, std::shared_ptr<WsMessageSource> first);

    // A message source has bytes for a connection that found it had none
    // (WsMessageSource::next): the next sweep lists the connections that wait.
    void source_ready();

    // --- Service thread: receiving. Appends a frame's bytes; with
    // message_ends the whole message is moved into `message`. A message past
    // a bound is dropped with what the connection received of it. When the
    // unfinished messages together would pass theirs, the largest of them go
    // first, each with its connection (take_unfinished_closes), so that a few
    // that never end refuse no other connection's messages; the frame's own
    // connection goes when its message is the largest.
    WsReceive append_received(uint64_t id, const char* data, size_t length, bool message_ends, std::string& message);
    // A connection whose unfinished message was dropped for another's room,
    // to be logged and given its close frame by the service thread.
    struct UnfinishedClose {
        uint64_t id = 0;
        lws* handle = nullptr;
        size_t dropped_bytes = 0;
    };
    // Those dropped since the last call.
    std::vector<UnfinishedClose> take_unfinished_closes();
    // Bytes every unfinished message holds together, as max_total_received_bytes counts them.
    size_t total_received_bytes() const;

    // --- Service thread: writing.
    // A connection closed for falling behind, to be logged and given its
    // close frame by the service thread. Only open connections are listed:
    // one that closed since it overflowed is left out with its handle.
    struct Overflow {
        uint64_t id = 0;
        lws* handle = nullptr;
        size_t queued_bytes = 0;
        // Closed as the reader furthest behind when the queues together
        // passed max_total_queued_bytes, not for passing its own bound.
        bool for_total = false;
    };
    struct Sweep {
        std::vector<lws*> writable;  // a message or a close frame waits
        std::vector<Overflow> overflows;
    };
    // Empty unless a producer queued something since the last sweep.
    Sweep sweep();
    // The next frame of a connection's front message: a message goes out in
    // frames of at most max_bytes, so the library never holds more than one
    // frame that the reader has not taken.
    struct Frame {
        std::string bytes;
        bool starts_message = false;
        bool ends_message = false;
        bool more = false;  // bytes wait after this frame
    };
    enum class Next { Nothing, Frame, Close, CloseUnfinished };
    // The connection's next frame, Close once it overflowed, or
    // CloseUnfinished once its unfinished message was dropped for another's room.
    Next next_out(uint64_t id, size_t max_bytes, Frame& frame);

    // --- Lifecycle: the context that wake() interrupts.
    void set_context(lws_context* context);
    // Wakes the loop one last time and forgets the context.
    lws_context* take_context();
    // Interrupts the service loop's wait; safe from any thread.
    void wake();

    // Bytes every queue holds together, as max_total_queued_bytes counts them.
    size_t total_queued_bytes() const;

private:
    // A message, held once by every queue it waits in: its text, or the
    // source that makes it (one connection's).
    struct Message {
        std::string text{};
        std::shared_ptr<WsMessageSource> source{};
        size_t queues = 0;  // guarded by mutex_: the queues that hold it
        size_t held_bytes() const { return source ? source->held_bytes() : text.size(); }
    };
    // The message at one place of one queue.
    struct Outgoing {
        std::shared_ptr<Message> message{};
        size_t counted = 0;  // bytes of it queued_bytes still counts
    };
    // What one more queue holding a message costs beside the message.
    static constexpr size_t kEntryBytes = sizeof(Outgoing) + sizeof(void*);
    struct Entry {
        WsConnection record;
        lws* handle = nullptr;
        std::deque<Outgoing> outbound;
        size_t front_sent = 0;    // bytes of the front message already framed
        size_t queued_bytes = 0;  // bytes not yet framed
        bool held = false;
        size_t held_from = 0;  // queue length when the hold began
        bool overflowed = false;
        std::string receive_buffer;
        bool unfinished_dropped = false;  // its message gave way to another's: it closes
    };

    // Under mutex_; marks the connection overflowed instead when the text
    // would pass the queue limit, and closes the slowest readers while the
    // queues together pass theirs.
    void queue_locked(uint64_t id, Entry& entry, const std::shared_ptr<Message>& message);
    void release_with(uint64_t id, Outgoing first);
    // Drops the connection's queue for falling behind, to be closed by the service thread.
    void overflow_locked(uint64_t id, Entry& entry, bool for_total);
    // While the queues together pass their bound, overflows the connection
    // furthest behind.
    void close_slowest_locked();
    // Counts a message one queue takes, and forgets one it drops or sent whole.
    void hold_locked(const Outgoing& message);
    void forget_locked(const Outgoing& message);
    void drop_queue_locked(Entry& entry);
    // The next frame of a front message made by its source, which runs
    // outside the lock; the connection may have changed meanwhile.
    Next next_made(uint64_t id, size_t max_bytes, std::shared_ptr<WsMessageSource> source, Frame& frame);
    // Takes a frame's bytes off the front message's count.
    static void count_sent_locked(Entry& entry, size_t bytes);
    // Empties the connection's receive buffer, forgetting its bytes.
    void drop_received_locked(Entry& entry);
    // Drops the largest unfinished messages of other connections while
    // `needed` more bytes would pass the bound; false, dropping nothing more,
    // once `own` (the frame's connection's, with the frame) is the largest.
    bool make_received_room_locked(const Entry& own, size_t own_bytes, size_t needed);

    const WsLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;     // guarded by mutex_
    std::vector<Overflow> overflows_;                 // guarded by mutex_; handles filled in by sweep
    size_t total_bytes_ = 0;                          // guarded by mutex_: what total_queued_bytes tells
    size_t received_bytes_ = 0;                       // guarded by mutex_: what total_received_bytes tells
    std::vector<UnfinishedClose> unfinished_closes_;  // guarded by mutex_
    std::atomic<bool> writes_pending_{false};

    std::mutex lifecycle_mutex_;
    lws_context* context_ = nullptr;  // guarded by lifecycle_mutex_
};

}  // namespace nimbo
