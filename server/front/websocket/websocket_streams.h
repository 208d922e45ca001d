#pragma once
// The log and span streams' side of the WebSocket server: a connection's log
// hub subscription, the log records a stream may carry, and the one span
// listener through which every server's span streams receive finished spans.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/log/log_hub.h"

namespace nimbo {

class WsConnectionTable;

// Debug and trace records (request bodies, transcripts, user text) reach a
// stream only while the log level lets them be written; the hub may still
// hold some from an earlier, more verbose level.
bool log_record_streamable(const utils::LogStreamEntry& entry);

// Subscribes the connection to the log hub: its snapshot of the buffered
// records after `after_seq` (all without it) goes out first as
// "logs.snapshot", then every new record once as "logs.entry". Returns the
// subscription id. The subscriber holds the table only weakly.
std::string subscribe_log_stream(const std::shared_ptr<WsConnectionTable>& table, uint64_t id,
                                 std::optional<uint64_t> after_seq);

// The telemetry span listener is registered while at least one span stream
// listens here, from any server, and removed with the last.
using SpanStreamListener = std::function<void(const nlohmann::json& span)>;
uint64_t add_span_stream_listener(SpanStreamListener listener);
void remove_span_stream_listener(uint64_t id);

}  // namespace nimbo
