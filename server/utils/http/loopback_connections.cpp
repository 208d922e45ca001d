#include "server/utils/http/loopback_connections.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "server/utils/lifetime/blocking_region.h"

namespace nimbo::utils::http_detail {
namespace {

// Well inside llama-server's own keep-alive time (5 s), so a kept connection
// is not reused as the child closes it.
constexpr auto kIdleLimit = std::chrono::seconds(2);

// A blocking socket's reads and connect wait in the call, at most kCancelPoll
// each; a send never waits (MSG_DONTWAIT).
bool waits_in_slices(int sock) {
    const timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kCancelPoll).count())};
    return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
           ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) == 0;
}

// Readable while idle: the child closed it, or sent what no request asked for.
bool shows_input(const UniqueFd& sock) {
    pollfd pfd{sock.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

Connect start_connect(UniqueFd& sock, const sockaddr_in& address) {
    sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return Connect::Failed;
    const int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!waits_in_slices(sock.get())) return Connect::Failed;
    int rc = 0;
    {
        // A child whose accept queue is full keeps the connect waiting for a slice.
        const BlockingRegion waiting;
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (rc == 0) return Connect::Done;
    return errno == EINPROGRESS || errno == EINTR ? Connect::Pending : Connect::Failed;
}

IdleConnections& IdleConnections::instance() {
    // Never destroyed: a post may still run while the process exits.
    static auto* idle = new IdleConnections();
    return *idle;
}

UniqueFd IdleConnections::take(const sockaddr_in& address) {
    for (;;) {
        Idle idle;
        Clock::time_point now;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now = Clock::now();
            Child* child = find(address);
            if (!child) return {};
            drop_expired(*child, now);
            if (child->idle.empty()) return {};
            idle = std::move(child->idle.back());
            child->idle.pop_back();
        }
        UniqueFd& sock = idle.sock;
        // Asked however briefly it was idle: bytes a child sent after a reply
        // (a second reply to one request) must never answer the next post.
        if (!shows_input(sock)) return std::move(sock);
        // Its close sends a FIN through loopback: it waits for the next
        // give_back, after a reply, rather than delaying this post.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_.push_back(std::move(sock));
    }
}

void IdleConnections::give_back(const sockaddr_in& address, UniqueFd sock, bool streamed) {
    std::vector<UniqueFd> closed;  // closed once the lock is given up
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();  // under the lock: the idle ones stay in the order of their times
    closed.swap(closing_);
    Child& child = find_or_add(address);
    if (streamed && child.closes_streams) {
        // Closed by the next give_back or replace_closed, after the reply.
        closing_.push_back(std::move(sock));
        ++child.retired;
        return;
    }
    drop_expired(child, now);
    if (child.idle.size() >= child.limit) child.idle.erase(child.idle.begin());
    child.idle.push_back({std::move(sock), now, streamed});
}

void IdleConnections::replace_closed(const sockaddr_in& address) {
    std::vector<UniqueFd> closing;  // closed once the lock is given up
    std::vector<Idle> asked;
    size_t room = 0;
    size_t closed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(closing_);
        Child* child = find(address);
        if (!child) return;
        closed = std::exchange(child->retired, 0);
        drop_expired(*child, Clock::now());
        for (auto it = child->idle.begin(); it != child->idle.end();) {
            if (!it->ask) {
                ++it;
                continue;
            }
            asked.push_back(std::move(*it));
            it = child->idle.erase(it);
        }
        room = child->limit - std::min(child->limit, child->idle.size());
    }
    closing.clear();
    if (asked.empty() && closed == 0) return;
    std::vector<Idle> back;  // the asked ones still open, then the fresh ones
    for (Idle& idle : asked) {
        if (shows_input(idle.sock)) {
            ++closed;
            continue;
        }
        back.push_back(std::move(idle));
    }
    room -= std::min(room, back.size());
    for (size_t n = std::min(closed, room); n > 0; --n) {
        UniqueFd sock;
        // One the child does not answer at once (its backlog full, or gone) is not waited for.
        if (start_connect(sock, address) != Connect::Done) break;
        back.push_back({std::move(sock), Clock::now(), false});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Child* child = find(address);
    if (!child) return;  // dropped meanwhile: the child is being stopped
    for (Idle& idle : back) {
        const auto at = std::upper_bound(child->idle.begin(), child->idle.end(), idle.since,
                                         [](Clock::time_point since, const Idle& kept) { return since < kept.since; });
        child->idle.insert(at, std::move(idle));
    }
    if (child->idle.size() > child->limit)
        child->idle.erase(child->idle.begin(), child->idle.end() - static_cast<ptrdiff_t>(child->limit));
}

void IdleConnections::drop_port(int port, std::optional<HttpClient::IdleKeeping> keeping) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(children_, [&](const Child& child) { return ntohs(child.address.sin_port) == port; });
    if (keeping) {
        keepings_[port] = {std::max<size_t>(keeping->limit, 1), keeping->closes_streams};
    } else {
        keepings_.erase(port);
    }
}

IdleConnections::Child* IdleConnections::find(const sockaddr_in& address) {
    for (Child& child : children_)
        if (same_address(child.address, address)) return &child;
    return nullptr;
}

IdleConnections::Child& IdleConnections::find_or_add(const sockaddr_in& address) {
    if (Child* child = find(address)) return *child;
    const auto set = keepings_.find(ntohs(address.sin_port));
    const HttpClient::IdleKeeping keeping = set == keepings_.end() ? HttpClient::IdleKeeping{} : set->second;
    children_.push_back({.address = address, .limit = keeping.limit, .closes_streams = keeping.closes_streams});
    return children_.back();
}

void IdleConnections::drop_expired(Child& child, Clock::time_point now) {
    // The oldest first: the expired ones lead.
    const auto fresh = std::find_if(child.idle.begin(), child.idle.end(),
                                    [&](const Idle& idle) { return now - idle.since < kIdleLimit; });
    child.idle.erase(child.idle.begin(), fresh);
}

}  // namespace nimbo::utils::http_detail
