#include "server/front/websocket/websocket_streams.h"

#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/front/websocket/websocket_connections.h"
#include "server/telemetry/span_listeners.h"
#include "server/utils/log.h"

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
    std::vector<utils::LogStreamEntry> snapshot;
    std::string subscription = utils::LogHub::instance().subscribe(std::move(subscriber), after_seq, snapshot);
    nlohmann::json entries = nlohmann::json::array();
    for (const utils::LogStreamEntry& entry : snapshot) {
        if (log_record_streamable(entry)) entries.push_back(utils::log_entry_to_json(entry));
    }
    const nlohmann::json message = {{"entries", std::move(entries)}, {"type", "logs.snapshot"}};
    table->release(id, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return subscription;
}

uint64_t add_span_stream_listener(SpanStreamListener listener) {
    return SpanStreamFanout::instance().add(std::move(listener));
}

void remove_span_stream_listener(uint64_t id) { SpanStreamFanout::instance().remove(id); }

}  // namespace nimbo
