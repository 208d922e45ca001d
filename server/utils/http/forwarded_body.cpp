#include "server/utils/http/forwarded_body.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/utils/http/http_client_internal.h"
#include "server/utils/lifetime/blocking_region.h"

namespace nimbo::utils {

namespace {

using Clock = std::chrono::steady_clock;

// A child that takes no byte for this long is left: the route then sends
// the body itself.
constexpr auto kSendWait = std::chrono::seconds(30);
constexpr char kChunkedEnd[] = "0\r\n\r\n";
// Bytes are sent on in blocks of this size, not in the library's small reads.
constexpr size_t kSendBatch = 128 * 1024;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

ForwardedBody::ForwardedBody(UniqueFd sock, sockaddr_in address, std::string path, std::string head_fields,
                             std::optional<uint64_t> length)
    : sock_(std::move(sock)),
      address_(address),
      path_(std::move(path)),
      head_fields_(std::move(head_fields)),
      length_(length) {}

ForwardedBody::~ForwardedBody() { abort(); }

std::unique_ptr<ForwardedBody> ForwardedBody::open(const Target& target, std::optional<uint64_t> length) {
    if (length && *length == 0) return nullptr;
    const std::optional<http_detail::LoopbackTarget> child = http_detail::loopback_target(target.url);
    if (!child) return nullptr;
    std::string fields = http_detail::loopback_head_fields(*child, target.headers);
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return nullptr;
    // The kept-back byte goes the moment the request is completed.
    const int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto* address = reinterpret_cast<const sockaddr*>(&child->address);
    if (::connect(sock.get(), address, sizeof child->address) != 0) {
        // A loopback connect is answered at once; one that is not is not waited for.
        pollfd pfd{sock.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (errno != EINPROGRESS || ::poll(&pfd, 1, 1000) != 1 ||
            ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return nullptr;
    }
    std::unique_ptr<ForwardedBody> body(
        new ForwardedBody(std::move(sock), child->address, child->path, fields, length));
    fields += length ? "Content-Length: " + std::to_string(*length) + "\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
    if (!body->send_bytes(fields)) return nullptr;
    return body;
}

bool ForwardedBody::send_bytes(std::string_view bytes) {
    const auto deadline = Clock::now() + kSendWait;
    while (!bytes.empty() && !failed_) {
        const ssize_t n = ::send(sock_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            failed_ = !writable_before(deadline);
        } else {
            failed_ = true;
        }
    }
    return !failed_;
}

bool ForwardedBody::writable_before(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A child that answers (or closes) before it has the whole body wants no
    // more of it: the forward ends at once, and the post goes as a whole.
    pollfd pfd{sock_.get(), POLLOUT | POLLIN, 0};
    if (left <= 0) return false;
    const BlockingRegion waiting;
    return ::poll(&pfd, 1, static_cast<int>(left)) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0 &&
           (pfd.revents & POLLOUT) != 0;
}

bool ForwardedBody::forward(std::string_view body) {
    if (failed_ || expected_) return false;
    if (length_ && body.size() > *length_) {
        failed_ = true;
        return false;
    }
    // The last byte of a body of known length waits for the post that completes the request.
    const size_t ready = length_ ? std::min<uint64_t>(body.size(), *length_ - 1) : body.size();
    return ready - sent_ < kSendBatch || send_block(body.substr(sent_, ready - sent_));
}

bool ForwardedBody::finish(std::string_view body) {
    if (failed_ || (length_ && body.size() != *length_)) {
        failed_ = true;
        return false;
    }
    if (!length_) {
        tail_ = kChunkedEnd;
        return send_block(body.substr(sent_));
    }
    tail_.assign(body.substr(body.size() - 1));
    return send_block(body.substr(sent_, body.size() - 1 - sent_));
}

bool ForwardedBody::send_block(std::string_view block) {
    if (block.empty()) return !failed_;
    sent_ += block.size();
    if (length_) return send_bytes(block);
    char line[24];
    const int written = std::snprintf(line, sizeof line, "%zx\r\n", block.size());
    return send_bytes(std::string_view(line, static_cast<size_t>(written))) && send_bytes(block) && send_bytes("\r\n");
}

void ForwardedBody::expect(nlohmann::json document) {
    expected_ = std::make_unique<nlohmann::json>(std::move(document));
}

UniqueFd ForwardedBody::complete(const sockaddr_in& address, std::string_view path, std::string_view head_fields,
                                 std::string_view body) {
    if (!sock_ || !same_address(address, address_) || path != path_) return {};
    const bool same = !failed_ && !tail_.empty() && expected_ && head_fields == head_fields_ &&
                      nlohmann::json::parse(body, nullptr, false) == *expected_ && send_bytes(tail_);
    if (!same) {
        abort();
        return {};
    }
    return std::move(sock_);
}

void ForwardedBody::abort() {
    if (!sock_) return;
    ::shutdown(sock_.get(), SHUT_RDWR);
    sock_.reset();
}

}  // namespace nimbo::utils
