#include "server/front/websocket/websocket_streams.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/front/websocket/websocket_connections.h"
#include "server/telemetry/span_listeners.h"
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

// The "logs.snapshot" message, {"entries": [...], "type": "logs.snapshot"},
// written from the hub's copy of its records a few entries at a time as the
// reader takes its frames. Which records may be streamed is decided by the
// level when the snapshot is taken.
class LogSnapshotMessage final : public WsMessageSource {
public:
    explicit LogSnapshotMessage(utils::LogSnapshot snapshot)
        : snapshot_(std::move(snapshot)), with_debug_(log::should_log(log::Severity::Debug)) {}

    bool next(std::string& out, size_t max_bytes) override {
        while (made_.size() - taken_ < max_bytes && !ended_) make_more();
        const size_t length = std::min(max_bytes, made_.size() - taken_);
        out.append(made_, taken_, length);
        taken_ += length;
        // What was taken is dropped once it is most of what is held.
        if (taken_ == made_.size() || taken_ > made_.size() / 2) {
            made_.erase(0, taken_);
            taken_ = 0;
        }
        return !ended_ || taken_ < made_.size();
    }

    // The records' texts and, for each, about what its members' names add.
    size_t counted_bytes() const override { return snapshot_.text_bytes() + kMemberBytes * snapshot_.size(); }

private:
    static constexpr size_t kMemberBytes = 72;

    void make_more() {
        if (next_ == 0 && !begun_) {
            made_ += R"({"entries":[)";
            begun_ = true;
        }
        if (next_ == snapshot_.size()) {
            made_ += R"(],"type":"logs.snapshot"})";
            ended_ = true;
            return;
        }
        const size_t i = next_++;
        if (!with_debug_ && snapshot_.severity(i) <= log::Severity::Debug) return;
        if (written_++ > 0) made_ += ',';
        made_ +=
            utils::log_entry_to_json(snapshot_.entry(i)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    const utils::LogSnapshot snapshot_;
    const bool with_debug_;
    size_t next_ = 0;     // the next record to write
    size_t written_ = 0;  // records written
    bool begun_ = false;
    bool ended_ = false;
    std::string made_;  // written, from taken_ on not yet handed out
    size_t taken_ = 0;
};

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
    table->release(id, std::make_shared<LogSnapshotMessage>(std::move(snapshot)));
    return subscription;
}

uint64_t add_span_stream_listener(SpanStreamListener listener) {
    return SpanStreamFanout::instance().add(std::move(listener));
}

void remove_span_stream_listener(uint64_t id) { SpanStreamFanout::instance().remove(id); }

}  // namespace nimbo
