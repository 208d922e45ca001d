#include "server/front/websocket/websocket_streams.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/front/websocket/websocket_connections.h"
#include "server/telemetry/span_listeners.h"
#include "server/utils/lifetime/worker_thread.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The texts of the records a chunk holds, at most (but for its last record).
constexpr size_t kChunkBytes = 64 * 1024;

// Span streams of every server behind one telemetry listener: a server
// replaced during a rebind removes its own, never the new one's.
class SpanStreamFanout {
public:
    static SpanStreamFanout& instance() {
        // Never destroyed: a span may finish while the process exits.
        static SpanStreamFanout* fanout = new SpanStreamFanout();
        return *fanout;
    }

    uint64_t add(SpanStreamListener listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t id = next_id_++;
        listeners_.emplace(id, std::move(listener));
        // Under the lock, so that a removal elsewhere cannot clear it after.
        if (listeners_.size() == 1) telemetry::add_span_listener([](const nlohmann::json& span) { deliver(span); });
        return id;
    }

    void remove(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listeners_.erase(id) == 1 && listeners_.empty()) telemetry::clear_span_listeners();
    }

private:
    static void deliver(const nlohmann::json& span) {
        std::vector<SpanStreamListener> listeners;
        {
            SpanStreamFanout& fanout = instance();
            std::lock_guard<std::mutex> lock(fanout.mutex_);
            for (const auto& [id, listener] : fanout.listeners_) listeners.push_back(listener);
        }
        for (const SpanStreamListener& listener : listeners) {
            try {
                listener(span);
            } catch (const std::exception& e) {
                // The other servers' streams still get the span.
                LOG_ERROR("WebSocket") << "Span stream delivery failed: " << e.what();
            }
        }
    }

    std::mutex mutex_;
    std::map<uint64_t, SpanStreamListener> listeners_;  // guarded by mutex_
    uint64_t next_id_ = 1;                              // guarded by mutex_
};

nlohmann::json log_entry_message(const utils::LogStreamEntry& entry) {
    return {{"entry", utils::log_entry_to_json(entry)}, {"type", "logs.entry"}};
}

class LogSnapshotMessage;

// Makes log snapshots' texts ahead of their readers on a thread of its own,
// so that the service thread, which answers every upgrade, only frames and
// writes them: a batch for each snapshot asked, in turn.
class SnapshotWriter {
public:
    static SnapshotWriter& instance() {
        // Never destroyed: a snapshot may be asked for while the process exits.
        static SnapshotWriter* writer = new SnapshotWriter();
        return *writer;
    }

    void ask(std::weak_ptr<LogSnapshotMessage> message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

private:
    SnapshotWriter() : thread_([this](std::stop_token stop) { run(stop); }) {}

    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::weak_ptr<LogSnapshotMessage>> asked_;  // guarded by mutex_; a dropped one is skipped
    utils::WorkerThread thread_;                           // last: it uses the members above
};

// The "logs.snapshot" message, {"entries": [...], "type": "logs.snapshot"},
// of the records numbered after `after` up to `through`, written from the
// chunks that hold them by the SnapshotWriter, at most kAhead bytes ahead of
// the reader. The chunks are shared by every snapshot that holds their
// records. Which records may be streamed is decided by the level when the
// snapshot is taken.
class LogSnapshotMessage final : public WsMessageSource, public std::enable_shared_from_this<LogSnapshotMessage> {
public:
    LogSnapshotMessage(std::vector<LogChunk> chunks, utils::LogRange range, std::function<void()> ready)
        : chunks_(std::move(chunks)),
          range_(range),
          counted_(count_bytes(chunks_, range)),
          with_debug_(log::should_log(log::Severity::Debug)),
          ready_(std::move(ready)) {}

    // Has the writer start on it.
    void begin() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_ = true;
        }
        SnapshotWriter::instance().ask(weak_from_this());
    }

    bool next(std::string& out, size_t max_bytes) override {
        bool ask = false;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t length = std::min(max_bytes, made_.size() - taken_);
            out.append(made_, taken_, length);
            taken_ += length;
            // What was taken is dropped once it is most of what is held.
            if (taken_ == made_.size() || taken_ > made_.size() / 2) {
                made_.erase(0, taken_);
                taken_ = 0;
            }
            more = !ended_ || taken_ < made_.size();
            if (length == 0 && more) waiting_ = true;
            if (!ended_ && !asked_ && made_.size() - taken_ < kAhead / 2) ask = asked_ = true;
        }
        if (ask) SnapshotWriter::instance().ask(weak_from_this());
        return more;
    }

    // The records' texts and, for each, about what its members' names add.
    size_t counted_bytes() const override { return counted_; }
    // What is made ahead (but for a long last record); the chunks are shared.
    size_t held_bytes() const override { return kAhead; }

    // On the writer's thread: the text up to kAhead bytes ahead of the reader,
    // or to its end; the reader is woken if it found none.
    void write_ahead() {
        size_t held = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held = made_.size() - taken_;
        }
        std::string batch;
        while (held + batch.size() < kAhead && !written_all_) make_more(batch);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made_ += batch;
            ended_ = written_all_;
            asked_ = false;
            wake = std::exchange(waiting_, false);
        }
        if (wake) ready_();
    }

private:
    static constexpr size_t kMemberBytes = 72;
    // Four of the service thread's frames.
    static constexpr size_t kAhead = 64 * 1024;

    static size_t count_bytes(const std::vector<LogChunk>& chunks, utils::LogRange range) {
        size_t bytes = 0;
        for (const LogChunk& chunk : chunks) {
            for (size_t i = 0; i < chunk->size(); ++i) {
                if (chunk->seq(i) <= range.after || chunk->seq(i) > range.through) continue;
                bytes += chunk->timestamp(i).size() + chunk->tag(i).size() + chunk->line(i).size() + kMemberBytes;
            }
        }
        return bytes;
    }

    // Steps past the end of each chunk and over the records before the
    // range (the first chunk may begin before it); false once none is left.
    bool at_next_record() {
        while (chunk_ < chunks_.size()) {
            const utils::LogSnapshot& chunk = *chunks_[chunk_];
            if (next_ == chunk.size()) {
                ++chunk_;
                next_ = 0;
            } else if (chunk.seq(next_) <= range_.after) {
                ++next_;
            } else {
                return chunk.seq(next_) <= range_.through;
            }
        }
        return false;
    }

    // Only the writer's thread runs it, once asked.
    void make_more(std::string& out) {
        if (!begun_) {
            out += R"({"entries":[)";
            begun_ = true;
        }
        if (!at_next_record()) {
            out += R"(],"type":"logs.snapshot"})";
            written_all_ = true;
            return;
        }
        const utils::LogSnapshot& chunk = *chunks_[chunk_];
        const size_t i = next_++;
        if (!with_debug_ && chunk.severity(i) <= log::Severity::Debug) return;
        if (written_++ > 0) out += ',';
        out += utils::log_entry_to_json(chunk.entry(i)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    const std::vector<LogChunk> chunks_;
    const utils::LogRange range_;
    const size_t counted_;
    const bool with_debug_;
    const std::function<void()> ready_;
    // The writer's own, while asked.
    size_t chunk_ = 0;    // the chunk of the next record to write
    size_t next_ = 0;     // its place in the chunk
    size_t written_ = 0;  // records written
    bool begun_ = false;
    bool written_all_ = false;

    std::mutex mutex_;
    std::string made_;      // guarded by mutex_: written, from taken_ on not yet handed out
    size_t taken_ = 0;      // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_: made_ holds the end
    bool asked_ = false;    // guarded by mutex_: the writer has it to do
    bool waiting_ = false;  // guarded by mutex_: the reader found nothing made
};

void SnapshotWriter::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::shared_ptr<LogSnapshotMessage> message;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return !asked_.empty(); })) return;
            message = asked_.front().lock();
            asked_.pop_front();
        }
        if (message) message->write_ahead();
    }
}

}  // namespace

bool log_record_streamable(const utils::LogStreamEntry& entry) {
    if (log::should_log(log::Severity::Debug)) return true;
    return entry.severity != log::severity_name(log::Severity::Debug) &&
           entry.severity != log::severity_name(log::Severity::Trace);
}

LogStreams::~LogStreams() {
    if (!hub_subscription_.empty()) utils::LogHub::instance().unsubscribe(hub_subscription_);
}

void LogStreams::subscribe(uint64_t id, std::optional<uint64_t> after_seq) {
    const std::shared_ptr<WsConnectionTable> table = table_.lock();
    if (!table) return;
    std::weak_ptr<WsConnectionTable> weak = table_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (hub_subscription_.empty()) {
        std::weak_ptr<LogStreams> self = weak_from_this();
        hub_subscription_ = utils::LogHub::instance().subscribe([self](const utils::LogStreamEntry& entry) {
            if (const auto streams = self.lock()) streams->deliver(entry);
        });
    }
    // Behind what the connection was sent before, ahead of every record after it.
    table->hold(id);
    utils::LogRange range;
    std::vector<LogChunk> chunks = chunks_of_kept_locked(range);
    if (after_seq) range.after = std::max(range.after, *after_seq);
    std::erase_if(chunks, [&](const LogChunk& chunk) { return chunk->seq(chunk->size() - 1) <= range.after; });
    readers_[id] = range.through;
    auto message = std::make_shared<LogSnapshotMessage>(std::move(chunks), range, [weak] {
        if (auto held = weak.lock()) held->source_ready();
    });
    message->begin();
    table->release(id, std::move(message));
}

std::vector<LogChunk> LogStreams::chunks_of_kept_locked(utils::LogRange& kept) {
    std::vector<LogChunk> chunks;
    for (const auto& held : chunks_) {
        LogChunk chunk = held.lock();
        // Records no snapshot holds any more are copied again, with all after them.
        if (!chunk) break;
        chunks.push_back(std::move(chunk));
    }
    uint64_t through = chunks.empty() ? 0 : chunks.back()->seq(chunks.back()->size() - 1);
    for (;;) {
        auto batch = std::make_shared<utils::LogSnapshot>();
        kept = utils::LogHub::instance().copy_since(through, kChunkBytes, *batch);
        if (batch->empty()) break;
        // The hub dropped records after the last chunk: the chunks before are older than all it keeps.
        if (batch->seq(0) != through + 1) chunks.clear();
        through = batch->seq(batch->size() - 1);
        chunks.push_back(std::move(batch));
        if (through >= kept.through) break;
    }
    // Chunks whose every record the hub dropped serve no snapshot taken from now on.
    const auto old = std::find_if(chunks.begin(), chunks.end(),
                                  [&](const LogChunk& chunk) { return chunk->seq(chunk->size() - 1) > kept.after; });
    chunks.erase(chunks.begin(), old);
    chunks_.assign(chunks.begin(), chunks.end());
    return chunks;
}

void LogStreams::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readers_.erase(id) == 0 || !readers_.empty()) return;
    utils::LogHub::instance().unsubscribe(hub_subscription_);
    hub_subscription_.clear();
    chunks_.clear();
}

void LogStreams::deliver(const utils::LogStreamEntry& entry) {
    if (!log_record_streamable(entry)) return;
    const std::shared_ptr<WsConnectionTable> table = table_.lock();
    if (!table) return;
    std::string message = log_entry_message(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<uint64_t> ids;
    std::lock_guard<std::mutex> lock(mutex_);
    ids.reserve(readers_.size());
    for (const auto& [id, through] : readers_) {
        if (entry.seq > through) ids.push_back(id);
    }
    if (!ids.empty()) table->send_to_each(ids, std::move(message));
}

uint64_t add_span_stream_listener(SpanStreamListener listener) {
    return SpanStreamFanout::instance().add(std::move(listener));
}

void remove_span_stream_listener(uint64_t id) { SpanStreamFanout::instance().remove(id); }

}  // namespace nimbo
