#pragma once
// What the WebSocket server asks of realtime transcription: one session per
// "/realtime" connection, created when the connection is established and
// fed the client's "session.update" and "input_audio_buffer.*" messages.
// Every call comes from the service thread with no lock of the server held;
// an empty or unknown session id is ignored.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/front/websocket/websocket_connections.h"

namespace nimbo {

class Router;

// Sends one event to the session's connection: safe from any thread and at
// any time; after the connection closed the event is dropped.
using SendCallback = std::function<void(const nlohmann::json& event)>;

class RealtimeSessions {
public:
    virtual ~RealtimeSessions() = default;
    // The configuration is {} or {"model": <the upgrade's "model" query
    // parameter>}; returns the new session's id.
    virtual std::string create_session(const nlohmann::json& configuration, SendCallback send) = 0;
    // The message's "session" member ({} when absent).
    virtual void update_session(const std::string& id, const nlohmann::json& update) = 0;
    // Base64 16-bit PCM; never empty.
    virtual void append_audio(const std::string& id, const std::string& audio) = 0;
    virtual void commit_audio(const std::string& id) = 0;
    virtual void clear_audio(const std::string& id) = 0;
    // The connection closed or the server stops: the session ends.
    virtual void close_session(const std::string& id) = 0;
};

// Builds the sessions of one WebSocket server, bounded by its limits
// (max_buffered_audio_bytes).
using RealtimeSessionsFactory =
    std::function<std::shared_ptr<RealtimeSessions>(Router* router, const WsLimits& limits)>;

}  // namespace nimbo
