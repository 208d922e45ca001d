#include "server/front/connection_loop.h"

#include <malloc.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "server/front/request_framing.h"
#include "server/front/websocket_handoff.h"
#include "server/utils/text.h"

namespace nimbo {

namespace {

// The most of a new connection's first bytes looked at for an upgrade.
constexpr size_t kSniffBytes = 4096;
constexpr int kMaxEvents = 256;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

void close_connection(std::unique_ptr<ClientConnection> connection) {
    if (connection && connection->socket) ::shutdown(connection->socket.get(), SHUT_RDWR);
}

UpgradeSniff sniff_websocket_head(std::string_view head, bool full) {
    if (head.size() >= 4 && head.substr(0, 4) != "GET ") return UpgradeSniff::Plain;
    // Bare line feeds end a head too; such a head is refused as HTTP.
    if (head.size() < 4 || request_head_length(head) == 0) return full ? UpgradeSniff::Plain : UpgradeSniff::Undecided;
    const size_t first = head.find(' ');
    const size_t second = head.find(' ', first + 1);
    if (second == std::string_view::npos) return UpgradeSniff::Plain;
    std::string_view target = head.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    if (!is_websocket_path(target)) return UpgradeSniff::Plain;
    const std::string lower = utils::to_lower(head);
    const size_t at = lower.find("\r\nupgrade:");
    if (at == std::string::npos) return UpgradeSniff::Plain;
    const size_t end = lower.find("\r\n", at + 2);
    const std::string_view line =
        std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at);
    return line.find("websocket") != std::string_view::npos ? UpgradeSniff::Upgrade : UpgradeSniff::Plain;
}

UpgradeSniff sniff_first_bytes(socket_t sock, ssize_t& peeked) {
    char bytes[kSniffBytes];
    peeked = ::recv(sock, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) return UpgradeSniff::Undecided;
    return sniff_websocket_head(std::string_view(bytes, static_cast<size_t>(peeked)),
                                static_cast<size_t>(peeked) == sizeof bytes);
}

ConnectionLoop::ConnectionLoop(const ConnectionControl& control, Handlers handlers)
    : control_(control), handlers_(std::move(handlers)) {}

ConnectionLoop::~ConnectionLoop() { stop(); }

void ConnectionLoop::start() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_fd_) throw std::runtime_error("Failed to create the connection loop");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0)
        throw std::runtime_error("Failed to create the connection loop");
    thread_ = std::thread([this] { run(); });
}

void ConnectionLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    close_all();
    std::vector<Incoming> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(incoming_);
    }
    for (Incoming& incoming : left) close_connection(std::move(incoming.connection));
}

void ConnectionLoop::watch(std::unique_ptr<ClientConnection> connection, Wait wait, const Rules& rules) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            incoming_.push_back({std::move(connection), wait, rules});
            if (incoming_.size() > 1) return;  // the wake-up for the first is still on its way
        }
    }
    if (connection) return close_connection(std::move(connection));
    wake();
}

void ConnectionLoop::wake() {
    if (!wake_fd_) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

// Waits for readiness and deadlines, in turn: the connections that became
// readable, those given meanwhile, a stop of the server, the deadlines passed.
void ConnectionLoop::run() {
    epoll_event events[kMaxEvents];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, wait_ms());
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
                continue;
            }
            on_ready(*static_cast<Entry*>(events[i].data.ptr));
        }
        if (!take_incoming()) return;
        if (control_.ending) close_all();
        expire();
        if (heap_return_.due(entries_.size(), Clock::now())) ::malloc_trim(0);
    }
}

// False once the loop is stopped.
bool ConnectionLoop::take_incoming() {
    std::vector<Incoming> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        taken.swap(incoming_);
    }
    for (Incoming& incoming : taken) add(std::move(incoming));
    return true;
}

void ConnectionLoop::add(Incoming incoming) {
    if (control_.ending) return close_connection(std::move(incoming.connection));
    auto owned = std::make_unique<Entry>();
    Entry& entry = *owned;
    entry.connection = std::move(incoming.connection);
    entry.rules = incoming.rules;
    entry.timer = timers_.end();
    const auto now = Clock::now();
    switch (incoming.wait) {
    case Wait::FirstRequest:
        entry.state = handlers_.upgrade ? State::Sniffing : State::Reading;
        set_deadline(entry, now + entry.rules.idle);
        break;
    case Wait::NextRequest:
        entry.state = State::Reading;
        set_deadline(entry, now + entry.rules.idle);
        if (entry.connection->stream.request_begun()) begin(entry);
        break;
    case Wait::Drain:
        entry.state = State::Draining;
        set_deadline(entry, now + kDrainTime);
        break;
    }
    epoll_event event{};
    // Edge-triggered: a peek at a new connection leaves its bytes unread, and
    // only new bytes should wake the loop again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &entry;
    const int fd = entry.connection->socket.get();
    entries_.emplace(&entry, std::move(owned));
    heap_return_.held(entries_.size());
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) close(entry);
}

void ConnectionLoop::on_ready(Entry& entry) {
    switch (entry.state) {
    case State::Sniffing:
        return sniff(entry);
    case State::Reading:
        return read(entry);
    case State::Draining:
        return drain(entry);
    }
}

// A new connection's first bytes, peeked: a WebSocket upgrade goes to its
// server untouched; anything else is read as HTTP.
void ConnectionLoop::sniff(Entry& entry) {
    ssize_t n = 0;
    const UpgradeSniff sniffed = sniff_first_bytes(entry.connection->socket.get(), n);
    if (n < 0 && (would_block() || errno == EINTR)) return;
    if (n <= 0) return close(entry);
    if (!entry.begun) {
        begin(entry);
        entry.sniff_until = Clock::now() + kSniffWindow;
        set_deadline(entry, std::min(entry.sniff_until, entry.timer->first));
    }
    switch (sniffed) {
    case UpgradeSniff::Upgrade:
        return handlers_.upgrade(detach(entry));
    case UpgradeSniff::Plain:
        entry.state = State::Reading;
        return read(entry);
    case UpgradeSniff::Undecided:
        return;
    }
}

void ConnectionLoop::read(Entry& entry) {
    ConnectionStream& stream = entry.connection->stream;
    const Ahead ahead = stream.fill_request(entry.rules.ahead);
    switch (ahead) {
    case Ahead::Pending:
        if (!entry.begun && stream.request_begun()) begin(entry);
        return;
    case Ahead::Closed:
        return close(entry);
    case Ahead::Complete:
    case Ahead::TooLarge:
        return handlers_.request(detach(entry), ahead);
    }
}

void ConnectionLoop::drain(Entry& entry) {
    char discard[4096];
    for (;;) {
        const ssize_t n = ::recv(entry.connection->socket.get(), discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) return;
        return close(entry);
    }
}

// The request's first byte arrived: from now on the whole of it has the
// head's time, not the idle time.
void ConnectionLoop::begin(Entry& entry) {
    entry.begun = true;
    set_deadline(entry, Clock::now() + entry.rules.head);
}

void ConnectionLoop::set_deadline(Entry& entry, Clock::time_point deadline) {
    if (entry.timer != timers_.end()) timers_.erase(entry.timer);
    entry.timer = timers_.emplace(deadline, &entry);
}

// A connection still sniffing when its window closes is read as HTTP; any
// other that reaches its deadline closes.
void ConnectionLoop::expire() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Entry& entry = *timers_.begin()->second;
        if (entry.state == State::Sniffing && entry.begun && now >= entry.sniff_until) {
            entry.state = State::Reading;
            set_deadline(entry, entry.sniff_until - kSniffWindow + entry.rules.head);
            read(entry);
            continue;
        }
        close(entry);
    }
}

std::unique_ptr<ClientConnection> ConnectionLoop::detach(Entry& entry) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.connection->socket.get(), nullptr);
    if (entry.timer != timers_.end()) timers_.erase(entry.timer);
    std::unique_ptr<ClientConnection> connection = std::move(entry.connection);
    entries_.erase(&entry);
    return connection;
}

void ConnectionLoop::close(Entry& entry) {
    close_connection(detach(entry));
    heap_return_.closed(Clock::now());
}

bool HeapReturnPolicy::due(size_t count, Clock::time_point now) {
    wake_at_ = Clock::time_point::max();
    if (peak_ < kMany || closed_ * 4 < peak_ * 3 || count * 4 > peak_) return false;
    Clock::time_point ready = last_close_ + kSettle;
    if (trimmed_) ready = std::max(ready, last_trim_ + kInterval);
    if (now < ready) {
        wake_at_ = ready;
        return false;
    }
    peak_ = count;
    closed_ = 0;
    last_trim_ = now;
    trimmed_ = true;
    return true;
}

void ConnectionLoop::close_all() {
    while (!entries_.empty()) close(*entries_.begin()->second);
}

int ConnectionLoop::wait_ms() const {
    const Clock::time_point next =
        std::min(timers_.empty() ? Clock::time_point::max() : timers_.begin()->first, heap_return_.wake_at());
    if (next == Clock::time_point::max()) return -1;
    const auto left = next - Clock::now();
    return static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

}  // namespace nimbo
