/*
 * Upgrades a loopback connection to WebSocket and exchanges frames over the raw socket. Outgoing
 * messages go through send_frame, which builds header, mask and payload as one string. Incoming
 * bytes take one path: fill appends them to buffer_, read_frame cuts whole frames off its front,
 * and receive joins those into messages and handles control frames. Nothing reads in the
 * background, so a ping is answered only while a receive or wait_closed call is running.
 */
#include "tests/support/websocket_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "server/utils/json/json_file.h"
#include "server/utils/net/socket_bind.h"
#include "tests/support/loopback_socket.h"

namespace nimbo::testing {

namespace {

constexpr int kText = 0x1;
constexpr int kContinuation = 0x0;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". At 0 it still reports
// bytes that have already arrived.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

// For example, the bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url(const std::string& bytes) {
    std::string text = utils::base64_encode(bytes);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Any early return leaves status_ at 0. A failure up to the connect also leaves fd_ empty, which
// makes later sends and reads return at once.
WebSocketClient::WebSocketClient(int port, const std::string& target, const std::vector<std::string>& headers,
                                 int receive_buffer) {
    const auto address = utils::numeric_address(AF_INET, "127.0.0.1", port);
    utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd) return;
    // Must precede connect: TCP settles its window scaling in the handshake, from the buffer size
    // at that time.
    if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd.get(), address->get(), address->length) != 0) return;
    fd_ = std::move(fd);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const std::string& line : headers) request += line + "\r\n";
    request += "\r\n";
    if (!send_all(fd_.get(), request)) return;
    // One deadline covers the whole head, however many pieces it arrives in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return;
    }
    head_ = buffer_.substr(0, end + 4);
    // Only the head is removed. The server may send frames right behind it, and those bytes must
    // stay for read_frame.
    buffer_.erase(0, end + 4);
    // The status code starts at index 9, after "HTTP/1.1 ".
    if (head_.rfind("HTTP/1.", 0) == 0 && head_.size() > 9) status_ = std::atoi(head_.c_str() + 9);
}

// Does one wait and one read, so callers loop until they have enough. False means a time-out, a
// failed poll or an ended connection; only an ended connection sets close_code_, and 1006 does not
// replace the code of a close frame already read.
bool WebSocketClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (!fd_) return false;
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
        if (close_code_ == 0) close_code_ = 1006;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// The first byte holds the final flag and the opcode. The second holds the mask flag, which a
// client must set, and the length: up to 125 directly, otherwise 126 or 127 followed by 2 or 8
// bytes, high byte first. A payload of 300 bytes gives FE 01 2C.
bool WebSocketClient::send_frame(int opcode, bool final, const std::string& payload) {
    if (!fd_) return false;
    std::string frame;
    frame.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    static thread_local std::mt19937 random(std::random_device{}());
    char mask[4];
    for (char& byte : mask) byte = static_cast<char>(random());
    frame.append(mask, 4);
    const size_t start = frame.size();
    frame += payload;
    // Masking starts at the payload; header and key stay readable, as the server needs them to
    // undo the XOR.
    for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return send_all(fd_.get(), frame);
}

bool WebSocketClient::send_text(const std::string& text) { return send_frame(kText, true, text); }

// Parts {"a", "b"} go out as text then continuation, and only "b" may carry the final flag. An
// empty list sends nothing and returns true.
bool WebSocketClient::send_fragments(const std::vector<std::string>& parts, bool finished) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!send_frame(i == 0 ? kText : kContinuation, finished && i + 1 == parts.size(), parts[i])) return false;
    }
    return true;
}

bool WebSocketClient::finish_fragments(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!send_frame(kContinuation, i + 1 == parts.size(), parts[i])) return false;
    }
    return true;
}

// Looks in buffer_ before it waits, since one read may have brought several frames. An incomplete
// frame stays there when the time runs out, and the next call carries on with it.
std::optional<WebSocketClient::Frame> WebSocketClient::read_frame(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (buffer_.size() >= 2) {
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
            size_t length = byte(1) & 0x7F;
            size_t offset = 2;
            // 126 and 127 announce a longer length field. The bytes 126, 01, 2C give 300 with the
            // payload at offset 4; until the field has arrived, offset stays 2 and header_known is
            // false.
            if (length == 126 && buffer_.size() >= 4) {
                length = (size_t(byte(2)) << 8) | byte(3);
                offset = 4;
            } else if (length == 127 && buffer_.size() >= 10) {
                length = 0;
                for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
                offset = 10;
            }
            const bool header_known = (byte(1) & 0x7F) < 126 || offset > 2;
            if (header_known && buffer_.size() >= offset + length) {
                // The payload is copied as it is, because a server sends its frames unmasked.
                Frame frame{.opcode = byte(0) & 0x0F,
                            .final = (byte(0) & 0x80) != 0,
                            .payload = buffer_.substr(offset, length)};
                buffer_.erase(0, offset + length);
                return frame;
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

// The deadline covers the whole message, not each frame. Control frames may come between fragments
// and leave the text joined so far untouched. Any other opcode counts as data.
std::optional<std::string> WebSocketClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    while (auto frame = read_frame(deadline)) {
        if (frame->opcode == kPing) {
            send_frame(kPong, true, frame->payload);
            continue;
        }
        if (frame->opcode == kPong) continue;
        if (frame->opcode == kClose) {
            // The code is the first two payload bytes, high byte first: 03 E8 is 3 * 256 + 232 =
            // 1000.
            close_code_ = frame->payload.size() >= 2 ? (static_cast<unsigned char>(frame->payload[0]) << 8) |
                                                           static_cast<unsigned char>(frame->payload[1])
                                                     : 1005;
            return std::nullopt;
        }
        message += frame->payload;
        if (frame->final) return message;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> WebSocketClient::receive_json(std::chrono::milliseconds timeout) {
    const auto text = receive(timeout);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

int WebSocketClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // receive also returns nothing on a time-out, so close_code_ decides when to stop. If the
    // close was seen earlier, its code is returned without reading.
    while (close_code_ == 0 && std::chrono::steady_clock::now() < deadline) {
        receive(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    return close_code_ == 0 ? -1 : close_code_;
}

void WebSocketClient::close() {
    if (!fd_) return;
    // The payload is status 1000, high byte first. The server's own close frame is not awaited.
    send_frame(kClose, true, std::string("\x03\xE8", 2));
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
}

}  // namespace nimbo::testing
