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
// written from the hub's copy of its records by the SnapshotWriter, at most
// kAhead bytes ahead of the reader. Which records may be streamed is decided
// by the level when the snapshot is taken.
class LogSnapshotMessage final : public WsMessageSource, public std::enable_shared_from_this<LogSnapshotMessage> {
public:
    LogSnapshotMessage(utils::LogSnapshot snapshot, std::function<void()> ready)
        : snapshot_(std::move(snapshot)),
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
    size_t counted_bytes() const override { return snapshot_.text_bytes() + kMemberBytes * snapshot_.size(); }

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

    // Only the writer's thread runs it, once asked.
    void make_more(std::string& out) {
        if (next_ == 0 && !begun_) {
            out += R"({"entries":[)";
            begun_ = true;
        }
        if (next_ == snapshot_.size()) {
            out += R"(],"type":"logs.snapshot"})";
            written_all_ = true;
            return;
        }
        const size_t i = next_++;
        if (!with_debug_ && snapshot_.severity(i) <= log::Severity::Debug) return;
        if (written_++ > 0) out += ',';
        out +=
            utils::log_entry_to_json(snapshot_.entry(i)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    const utils::LogSnapshot snapshot_;
    const bool with_debug_;
    const std::function<void()> ready_;
    // The writer's own, while asked.
    size_t next_ = 0;     // the next record to write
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

std::string subscribe_log_stream(const std::shared_ptr<WsConnectionTable>& table, uint64_t id,
                                 std::optional<uint64_t> after_seq) {
    std::weak_ptr<WsConnectionTable> weak = table;
    auto subscriber = [weak, id](const utils::LogStreamEntry& entry) {
        if (!log_record_streamable(entry)) return;
        if (auto held = weak.lock()) held->send_json(id, log_entry_message(entry));
    };
    // Live records that come while the snapshot is taken wait behind it.
    table->hold(id);
    utils::LogSnapshot snapshot;
    std::string subscription = utils::LogHub::instance().subscribe(std::move(subscriber), after_seq, snapshot);
    auto message = std::make_shared<LogSnapshotMessage>(std::move(snapshot), [weak] {
        if (auto held = weak.lock()) held->source_ready();
    });
    message->begin();
    table->release(id, std::move(message));
    return subscription;
}

uint64_t add_span_stream_listener(SpanStreamListener listener) {
    return SpanStreamFanout::instance().add(std::move(listener));
}

void remove_span_stream_listener(uint64_t id) { SpanStreamFanout::instance().remove(id); }

}  // namespace nimbo
