#pragma once
// The log and span streams' side of the WebSocket server: the log streams of
// a server's connections, the log records a stream may carry, and the one
// span listener through which every server's span streams receive finished
// spans.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/log/log_hub.h"

namespace nimbo {

class WsConnectionTable;

// Debug and trace records (request bodies, transcripts, user text) reach a
// stream only while the log level lets them be written; the hub may still
// hold some from an earlier, more verbose level.
bool log_record_streamable(const utils::LogStreamEntry& entry);

// Records of the log copied once, in order, for the snapshots of every
// stream that starts while they are kept: read-only, shared by the snapshots
// that hold them.
using LogChunk = std::shared_ptr<const utils::LogSnapshot>;

// The log streams of one server's connections behind one log hub
// subscription, so that a record is made into its "logs.entry" message once
// and that message is queued, held once, for every connection that streams
// the log; the snapshots share the chunks that hold their records, each of
// which is copied once while a snapshot holds it. The hub subscription holds
// this object only weakly, and lasts while a connection streams.
class LogStreams : public std::enable_shared_from_this<LogStreams> {
public:
    explicit LogStreams(std::weak_ptr<WsConnectionTable> table) : table_(std::move(table)) {}
    ~LogStreams();
    LogStreams(const LogStreams&) = delete;
    LogStreams& operator=(const LogStreams&) = delete;

    // The connection's snapshot of the buffered records after `after_seq`
    // (all without it) goes out first as "logs.snapshot", then every new
    // record once as "logs.entry"; a second call starts the stream anew.
    void subscribe(uint64_t id, std::optional<uint64_t> after_seq);
    // The connection streams no more; nothing for an id that never did.
    void unsubscribe(uint64_t id);

private:
    // A record from the hub, queued for each connection whose snapshot
    // does not hold it.
    void deliver(const utils::LogStreamEntry& entry);
    // The chunks of every record the hub keeps now, the chunks some
    // snapshot still holds taken again, the others copied anew; and the
    // records kept.
    std::vector<LogChunk> chunks_of_kept_locked(utils::LogRange& kept);

    const std::weak_ptr<WsConnectionTable> table_;
    // Taken by a subscription around its snapshot and by every delivery, so
    // that a record reaches a new stream either in its snapshot or after it.
    // No log line is written while it is held.
    std::mutex mutex_;
    std::unordered_map<uint64_t, uint64_t> readers_;  // guarded by mutex_: the last record of each stream's snapshot
    std::string hub_subscription_;                    // guarded by mutex_: empty while no connection streams
    // Guarded by mutex_: the chunks of the last snapshot taken, in order.
    std::vector<std::weak_ptr<const utils::LogSnapshot>> chunks_;
};

// The telemetry span listener is registered while at least one span stream
// listens here, from any server, and removed with the last.
using SpanStreamListener = std::function<void(const nlohmann::json& span)>;
uint64_t add_span_stream_listener(SpanStreamListener listener);
void remove_span_stream_listener(uint64_t id);

}  // namespace nimbo
