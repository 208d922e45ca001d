#pragma once
// A WebSocket client written by hand, for tests that must control every
// frame: the upgrade request with chosen header lines, masked text frames
// whole or in fragments, and the server's frames read one by one (pings are
// answered). A test may also stop reading, or shrink the receive buffer, to
// play a reader that cannot keep up.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::testing {

// Unpadded base64url, as a "bearer." subprotocol item carries a key.
std::string base64url(const std::string& bytes);

class WebSocketClient {
public:
    // Connects to 127.0.0.1:port and asks for an upgrade of `target` (path
    // and query) with the extra header lines ("Name: value"). A receive
    // buffer above 0 is set (in bytes) before the connection is made.
    WebSocketClient(int port, const std::string& target, const std::vector<std::string>& headers = {},
                    int receive_buffer = 0);

    // 101 once upgraded; the HTTP status of another answer; 0 when the
    // connection ended without one.
    int status() const { return status_; }
    // The answer's head, its blank line included; empty without an answer.
    const std::string& response_head() const { return head_; }

    bool send_text(const std::string& text);
    bool send_json(const nlohmann::json& message) { return send_text(message.dump()); }
    // One message as a text frame followed by continuation frames; left
    // unfinished, for later parts to end, unless `finished`.
    bool send_fragments(const std::vector<std::string>& parts, bool finished = true);
    // Continuation frames of an unfinished message, the last one ending it.
    bool finish_fragments(const std::vector<std::string>& parts);

    // The next data message within the time-out; absent on a close or a time-out.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next message parsed as JSON; absent as above or when it is not JSON.
    std::optional<nlohmann::json> receive_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads (dropping messages) until the server ends the connection: its
    // close code, 1005 for a close frame without one, 1006 for an end
    // without a close frame, -1 when the time ran out first.
    int wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends a close frame (1000) and shuts the socket down.
    void close();

    int socket() const { return fd_.get(); }

private:
    struct Frame {
        int opcode = 0;
        bool final = true;
        std::string payload;
    };
    bool send_frame(int opcode, bool final, const std::string& payload);
    // A whole frame within the deadline; absent when the connection ended or the time ran out.
    std::optional<Frame> read_frame(std::chrono::steady_clock::time_point deadline);
    bool fill(std::chrono::steady_clock::time_point deadline);

    utils::UniqueFd fd_;
    std::string buffer_;  // bytes read and not yet parsed
    std::string head_;
    int status_ = 0;
    int close_code_ = 0;  // 0 while open
};

}  // namespace nimbo::testing
