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
#include <system_error>

#include "server/front/request_framing.h"
#include "server/front/websocket_handoff.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// The most of a new connection's first bytes looked at for an upgrade.
constexpr size_t kSniffBytes = 4096;
// How often the timer asks whether a body held back for the account may go on.
constexpr auto kHeldBackLook = std::chrono::milliseconds(100);
// The stop's event, and that of a request granted a turn, which no descriptor and generation make.
constexpr uint64_t kStopEvent = ~uint64_t{0};
constexpr uint64_t kRunEvent = ~uint64_t{0} - 1;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

uint64_t event_data(int fd, uint32_t generation) {
    return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(fd);
}

}  // namespace

void close_connection(std::unique_ptr<ClientConnection> connection) {
    // Closed, not shut down first: a shutdown wakes the epoll instance for a
    // socket about to leave it, while the close takes the registration away
    // before the connection ends.
    connection.reset();
}

UpgradeSniff sniff_websocket_head(std::string_view head, bool full) {
    if (head.size() >= 4 && head.substr(0, 4) != "GET ") return UpgradeSniff::Plain;
    // Bare line feeds end a head too; such a head is refused as HTTP.
    const size_t head_length = head.size() < 4 ? 0 : request_head_length(head);
    if (head_length == 0) return full ? UpgradeSniff::Plain : UpgradeSniff::Undecided;
    const size_t first = head.find(' ');
    const size_t second = head.find(' ', first + 1);
    if (second == std::string_view::npos) return UpgradeSniff::Plain;
    std::string_view target = head.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    if (!is_websocket_path(target)) return UpgradeSniff::Plain;
    // RFC 6455 4.1 asks HTTP/1.1 of a handshake; the library answers any other version.
    const size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos || !head.substr(0, line_end).ends_with(" HTTP/1.1"))
        return UpgradeSniff::Plain;
    // Of the head alone: a body's bytes ask for nothing.
    const std::string lower = utils::to_lower(head.substr(0, head_length));
    const size_t at = lower.find("\r\nupgrade:");
    if (at == std::string::npos) return UpgradeSniff::Plain;
    const size_t end = lower.find("\r\n", at + 2);
    const std::string_view line =
        std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("websocket") == std::string_view::npos) return UpgradeSniff::Plain;
    // A head the front refuses is refused whatever it asks for: the WebSocket
    // server's reader would take it as it comes. One without a Host it refuses itself.
    const RequestFraming framing = read_framing(head.substr(0, head_length));
    return framing.kind == BodyFraming::Invalid && framing.problem != kMissingHost ? UpgradeSniff::Plain
                                                                                   : UpgradeSniff::Upgrade;
}

UpgradeSniff sniff_first_bytes(socket_t sock, ssize_t& peeked) {
    char bytes[kSniffBytes];
    peeked = ::recv(sock, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) return UpgradeSniff::Undecided;
    return sniff_websocket_head(std::string_view(bytes, static_cast<size_t>(peeked)),
                                static_cast<size_t>(peeked) == sizeof bytes);
}

ConnectionLoop::ConnectionLoop(const ConnectionControl& control, Handlers handlers, size_t workers, RunGate& gate)
    : control_(control),
      handlers_(std::move(handlers)),
      worker_count_(std::max<size_t>(1, workers)),
      gate_(gate),
      chunks_(new std::atomic<Chunk*>[kChunks]) {
    for (size_t i = 0; i < kChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

ConnectionLoop::~ConnectionLoop() {
    stop();
    for (size_t i = 0; i < kChunks; ++i) delete chunks_[i].load(std::memory_order_relaxed);
}

void ConnectionLoop::start() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    run_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !stop_fd_ || !run_fd_) throw std::runtime_error("Failed to create the connection loop");
    // Level-triggered: once written, every worker sees it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopEvent;
    // Edge-triggered: each write wakes one worker.
    epoll_event run{};
    run.events = EPOLLIN | EPOLLET;
    run.data.u64 = kRunEvent;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &event) != 0 ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, run_fd_.get(), &run) != 0)
        throw std::runtime_error("Failed to create the connection loop");
    owner_ = std::make_unique<RunGate::Owner>(gate_, [this] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(run_fd_.get(), &one, sizeof one);
    });
    for (size_t i = 0; i < worker_count_; ++i) add_worker();
    // Without a worker no request would ever be answered.
    if (live_.load() == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    timer_ = utils::WorkerThread([this] { run_timer(); });
}

void ConnectionLoop::stop() {
    if (stopped_.exchange(true)) return;
    if (stop_fd_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    kick_timer();
    // Requests still waiting for a turn close with their connections.
    if (owner_) owner_->close();
    // The requests being answered end first: their connections close as they
    // are watched again. No worker starts once stopped_ is seen under the lock.
    Workers workers;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        workers.swap(workers_);
        workers.splice(workers.end(), retired_);
    }
    workers.clear();
    timer_.join();
    owner_.reset();
    const int top = top_fd_.load();
    for (int fd = 0; fd <= top; ++fd) {
        Slot* slot = slot_of(fd, false);
        if (!slot) continue;
        const uint64_t now = slot->tag.load(std::memory_order_acquire);
        if ((now & kStateMask) == Armed && claim(*slot, static_cast<uint32_t>(now >> 32)))
            close(*slot, static_cast<uint32_t>(now >> 32));
    }
}

void ConnectionLoop::watch(std::unique_ptr<ClientConnection> connection, Wait wait, const Rules& rules) {
    if (!connection) return;
    const int fd = connection->socket.get();
    uint32_t generation = 0;
    Slot* slot = take_over(std::move(connection), wait, rules, generation);
    // No reader is at hand here: an event that came meanwhile, or bytes that
    // may wait, have the epoll instance look at the socket again and report
    // what it holds.
    if (slot && arm(*slot, fd, generation) == Release::LookAgain) arm(*slot, fd, generation, true);
}

ConnectionLoop::Handback ConnectionLoop::watch_kept(std::unique_ptr<ClientConnection> connection, const Rules& rules) {
    if (!connection) return {};
    const int fd = connection->socket.get();
    uint32_t generation = 0;
    Slot* slot = take_over(std::move(connection), Wait::NextRequest, rules, generation);
    if (!slot) return {};
    // What an event would have read, read here: without the handler, which
    // is the caller.
    for (;;) {
        if (arm(*slot, fd, generation) == Release::Given) return {};
        slot->events = 0;
        const Ahead ahead = take_request(*slot);
        switch (ahead) {
        case Ahead::Pending:
            continue;
        case Ahead::Closed:
            close(*slot, generation);
            return {};
        default:
            hand_over(*slot, fd, generation);
            return {detach(*slot), ahead};
        }
    }
}

ConnectionLoop::Slot* ConnectionLoop::take_over(std::unique_ptr<ClientConnection> connection, Wait wait,
                                                const Rules& rules, uint32_t& generation_out) {
    const int fd = connection->socket.get();
    Slot* slot = stopped_ || control_.ending ? nullptr : slot_of(fd, true);
    if (!slot) {
        close_connection(std::move(connection));
        return nullptr;
    }
    const uint64_t held = slot->tag.load(std::memory_order_acquire);
    auto generation = static_cast<uint32_t>(held >> 32);
    if (wait == Wait::FirstRequest || (held & kStateMask) == Free) {
        // A new socket: whatever its descriptor's number held before closed or went on.
        ++generation;
        slot->registered = false;
        slot->quiet = false;
        slot->tag.store(tag(generation, Busy), std::memory_order_relaxed);
    }
    // Else the caller owns the slot since the connection was handed to it.
    connection->stream.unwatch_input();
    slot->connection = std::move(connection);
    slot->rules = rules;
    slot->begun = false;
    slot->body = false;
    const auto now = Clock::now();
    slot->until = now + rules.idle;
    switch (wait) {
    case Wait::FirstRequest:
        slot->phase = handlers_.upgrade ? Phase::Sniffing : Phase::Reading;
        break;
    case Wait::NextRequest:
        slot->phase = Phase::Reading;
        if (slot->connection->stream.request_begun()) {
            begin(*slot, now);
            // A body its handler accepted is read ahead here, under the body's rules.
            if (slot->connection->stream.body_accepted()) begin_body(*slot, now);
        } else {
            slot->connection->stream.release_buffer();
        }
        break;
    case Wait::Drain:
        slot->phase = Phase::Draining;
        slot->until = now + kDrainTime;
        break;
    case Wait::Flush:
        slot->phase = Phase::Flushing;
        slot->body_from = now;
        slot->body_seen = now;
        slot->body_had = 0;
        follow_rate(*slot, now, 0);
        break;
    }
    const size_t count = held_.fetch_add(1) + 1;
    for (size_t peak = peak_.load(); count > peak && !peak_.compare_exchange_weak(peak, count);) {}
    generation_out = generation;
    return slot;
}

void ConnectionLoop::wake() { kick_timer(); }

ConnectionLoop::Slot* ConnectionLoop::slot_of(int fd, bool make) {
    if (fd < 0 || static_cast<size_t>(fd) >= kChunks * kChunkSlots) return nullptr;
    std::atomic<Chunk*>& at = chunks_[static_cast<size_t>(fd) / kChunkSlots];
    Chunk* chunk = at.load(std::memory_order_acquire);
    if (!chunk) {
        if (!make) return nullptr;
        std::lock_guard<std::mutex> lock(chunks_mutex_);
        chunk = at.load(std::memory_order_acquire);
        if (!chunk) {
            chunk = new Chunk();
            at.store(chunk, std::memory_order_release);
        }
    }
    if (make)
        for (int top = top_fd_.load(); fd > top && !top_fd_.compare_exchange_weak(top, fd);) {}
    return &chunk->slots[static_cast<size_t>(fd) % kChunkSlots];
}

bool ConnectionLoop::claim(Slot& slot, uint32_t generation) {
    uint64_t expected = tag(generation, Armed);
    return slot.tag.compare_exchange_strong(expected, tag(generation, Busy), std::memory_order_acquire);
}

bool ConnectionLoop::claim_for_event(Slot& slot, uint32_t generation) {
    for (;;) {
        uint64_t now = slot.tag.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(now >> 32) != generation) return false;
        switch (now & kStateMask) {
        case Armed:
        case Arming:  // its owner registered it a moment ago and touches it no more
            if (slot.tag.compare_exchange_weak(now, tag(generation, Busy), std::memory_order_acquire)) return true;
            continue;
        case Busy:
            // Its owner looks at the socket again before it gives the slot back.
            if (slot.tag.compare_exchange_weak(now, tag(generation, Missed), std::memory_order_release)) return false;
            continue;
        default:
            return false;
        }
    }
}

void ConnectionLoop::add_worker() {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    if (stopped_ || workers_.size() >= kMostWorkers) return;
    try {
        const auto self = workers_.emplace(workers_.end());
        live_.fetch_add(1);
        try {
            self->thread = utils::WorkerThread([this, self] { work(self); });
        } catch (...) {
            workers_.erase(self);
            live_.fetch_sub(1);
            throw;
        }
    } catch (const std::system_error&) {
        // No thread to be had: the workers there are serve on.
    }
}

void ConnectionLoop::grow() {
    const size_t live = live_.load(std::memory_order_relaxed);
    const size_t blocked = blocked_.load(std::memory_order_relaxed);
    // Workers out of long waits read and run requests on the CPUs: while
    // fewer than the turns, the rest wait long, and one more is needed now;
    // more of them come back to the loop within moments.
    if (live - std::min(live, blocked) <= gate_.turns()) return add_worker();
    const Clock::rep never = Clock::time_point::max().time_since_epoch().count();
    Clock::rep expected = never;
    grow_rounds_.store(waits_.load() >> 32);
    if (grow_at_.compare_exchange_strong(expected, (Clock::now() + kGrowAfter).time_since_epoch().count()))
        kick_timer();
}

bool ConnectionLoop::retire(Workers::iterator self) {
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        if (stopped_ || workers_.size() <= worker_count_) return false;
        retired_.splice(retired_.end(), workers_, self);
        live_.fetch_sub(1);
    }
    // The timer joins it.
    kick_timer();
    return true;
}

void ConnectionLoop::join_retired() {
    Workers retired;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        retired.swap(retired_);
    }
}

// Each worker takes one event at a time, so none holds events while it answers.
// The kernel wakes the worker that waited last, so a steady load keeps to a
// few; the others a burst woke time out once and give their stack pages back,
// or end, beyond the base. The last one waiting that takes an event has
// another start (see grow), so an event that comes while every worker answers
// finds one.
void ConnectionLoop::work(Workers::iterator self) {
    RunGate::count_waits_in(&blocked_);
    bool warm = false;
    for (;;) {
        const bool beyond_base = live_.load(std::memory_order_relaxed) > worker_count_;
        const bool spare = warm && warm_workers_.load(std::memory_order_relaxed) > kWarmWorkers;
        const int timeout = beyond_base ? static_cast<int>(kSpareIdle.count()) : spare ? kStackReturnMs : -1;
        epoll_event event{};
        waits_.fetch_add(kRound + 1);
        const int n = ::epoll_wait(epoll_.get(), &event, 1, timeout);
        const uint64_t still_waiting = (waits_.fetch_sub(1) - 1) & kWaiting;
        if (n > 0 && still_waiting == 0 && event.data.u64 != kStopEvent) grow();
        // The last one waiting stays, however many the loop has: the others
        // may all be held inside handlers, and a new event needs a worker.
        if (n == 0 && beyond_base && still_waiting > 0 && retire(self)) {
            if (warm) warm_workers_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        if (n == 0 && warm) {
            warm = false;
            warm_workers_.fetch_sub(1, std::memory_order_relaxed);
            utils::return_unused_stack();
        }
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (event.data.u64 == kStopEvent) return;
        if (!warm) {
            warm = true;
            warm_workers_.fetch_add(1, std::memory_order_relaxed);
        }
        if (event.data.u64 == kRunEvent) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(run_fd_.get(), &count, sizeof count);
            owner_->run_granted();
            continue;
        }
        on_event(event);
    }
}

void ConnectionLoop::on_event(const epoll_event& event) {
    const int fd = static_cast<int>(event.data.u64 & 0xffffffffu);
    const auto generation = static_cast<uint32_t>(event.data.u64 >> 32);
    Slot* slot = slot_of(fd, false);
    if (!slot || !claim_for_event(*slot, generation)) return;
    slot->events = event.events;
    // An event that came while this worker had the slot is looked at here,
    // not by another worker woken for it.
    while (take_in(*slot, fd, generation) == Release::LookAgain) slot->events = 0;
}

ConnectionLoop::Release ConnectionLoop::take_in(Slot& slot, int fd, uint32_t generation) {
    switch (slot.phase) {
    case Phase::Sniffing:
        return sniff(slot, fd, generation);
    case Phase::Reading:
        return read(slot, fd, generation);
    case Phase::Draining:
        return drain(slot, fd, generation);
    case Phase::Flushing:
        return flush(slot, fd, generation);
    }
    return Release::Given;
}

// The client takes the rest of an answer; then the connection goes on as its handler said.
ConnectionLoop::Release ConnectionLoop::flush(Slot& slot, int fd, uint32_t generation) {
    ClientConnection& connection = *slot.connection;
    switch (connection.stream.flush_unsent()) {
    case ConnectionStream::Flush::Failed:
        return close(slot, generation);
    case ConnectionStream::Flush::Pending:
        follow_rate(slot, Clock::now(), connection.stream.unsent_sent());
        return arm(slot, fd, generation);
    case ConnectionStream::Flush::Done:
        break;
    }
    const auto now = Clock::now();
    switch (connection.after_flush) {
    case ClientConnection::AfterFlush::Close:
        return close(slot, generation);
    case ClientConnection::AfterFlush::Drain:
        ::shutdown(fd, SHUT_WR);
        slot.phase = Phase::Draining;
        slot.until = now + kDrainTime;
        return drain(slot, fd, generation);
    case ClientConnection::AfterFlush::NextRequest:
        break;
    }
    slot.phase = Phase::Reading;
    slot.until = now + slot.rules.idle;
    if (connection.stream.request_begun()) begin(slot, now);
    return read(slot, fd, generation);
}

// A new connection's first bytes, peeked: a WebSocket upgrade goes to its
// server untouched; anything else is read as HTTP.
ConnectionLoop::Release ConnectionLoop::sniff(Slot& slot, int fd, uint32_t generation) {
    ssize_t n = 0;
    const UpgradeSniff sniffed = sniff_first_bytes(fd, n);
    if (n < 0 && (would_block() || errno == EINTR)) return arm(slot, fd, generation);
    if (n <= 0) return close(slot, generation);
    if (!slot.begun) {
        const auto now = Clock::now();
        begin(slot, now);
        slot.sniff_until = now + kSniffWindow;
    }
    switch (sniffed) {
    case UpgradeSniff::Upgrade:
        // The WebSocket server's reads must not wake the workers.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        slot.registered = false;
        handlers_.upgrade(detach(slot));
        return Release::Given;
    case UpgradeSniff::Plain:
        slot.phase = Phase::Reading;
        return read(slot, fd, generation);
    case UpgradeSniff::Undecided:
        // Its bytes stay unread; the next ones wake it again.
        return arm(slot, fd, generation);
    }
    return Release::Given;
}

ConnectionLoop::Release ConnectionLoop::read(Slot& slot, int fd, uint32_t generation) {
    const Ahead ahead = take_request(slot);
    switch (ahead) {
    case Ahead::Pending:
        return arm(slot, fd, generation);
    case Ahead::Closed:
        return close(slot, generation);
    default:
        hand_over(slot, fd, generation);
        dispatch(detach(slot), ahead);
        return Release::Given;
    }
}

ConnectionLoop::Ahead ConnectionLoop::take_request(Slot& slot) {
    ConnectionStream& stream = slot.connection->stream;
    for (;;) {
        const Ahead ahead = stream.fill_request(slot.rules.ahead);
        if (ahead == Ahead::Pending) {
            const auto now = Clock::now();
            if (!slot.begun && stream.request_begun()) begin(slot, now);
            if (slot.body) follow_body(slot, now);
            return ahead;
        }
        if (ahead != Ahead::HeadOnly || slot.body) return ahead;
        if (const Ahead admitted = admit_body(*slot.connection); admitted != Ahead::Pending) return admitted;
        begin_body(slot, Clock::now());
    }
}

ConnectionLoop::Ahead ConnectionLoop::read_kept(ClientConnection& connection, const Rules& rules) {
    ConnectionStream& stream = connection.stream;
    const Ahead ahead = stream.fill_request(rules.ahead);
    if (ahead != Ahead::HeadOnly) return ahead;
    if (const Ahead admitted = admit_body(connection); admitted != Ahead::Pending) return admitted;
    return stream.fill_request(rules.ahead);
}

// The head decides, before its body is waited for, whether that body is read.
ConnectionLoop::Ahead ConnectionLoop::admit_body(ClientConnection& connection) {
    if (handlers_.judge && !handlers_.judge(connection)) return Ahead::HeadOnly;
    return connection.stream.accept_body() ? Ahead::Pending : Ahead::Closed;
}

void ConnectionLoop::begin_body(Slot& slot, Clock::time_point now) {
    slot.body = true;
    slot.body_from = now;
    slot.body_seen = now;
    slot.body_had = slot.connection->stream.body_ahead_bytes();
    follow_body(slot, now);
}

void ConnectionLoop::follow_body(Slot& slot, Clock::time_point now) {
    follow_rate(slot, now, slot.connection->stream.body_ahead_bytes());
}

void ConnectionLoop::follow_rate(Slot& slot, Clock::time_point now, uint64_t had) {
    if (had > slot.body_had) {
        slot.body_had = had;
        slot.body_seen = now;
    }
    const auto earned = std::chrono::milliseconds(had * 1000 / std::max<uint64_t>(1, slot.rules.body_min_rate));
    slot.until = std::min(slot.body_from + slot.rules.body_grace + earned, slot.body_seen + slot.rules.head);
}

void ConnectionLoop::dispatch(std::unique_ptr<ClientConnection> connection, Ahead ahead) {
    // Read by a handler looking for others: its thread runs none of them now.
    if (gate_.held_here()) return requeue(std::move(connection), ahead);
    owner_->run([this, connection = std::move(connection), ahead]() mutable {
        handlers_.request(std::move(connection), ahead);
    });
}

bool ConnectionLoop::others_waiting() {
    const uint64_t asked = kept_asks_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (asked % kLookEvery != 0) return gate_.others_waiting();
    take_ready();
    return gate_.others_waiting();
}

void ConnectionLoop::take_ready() {
    epoll_event events[kLookEvery];
    const int n = ::epoll_wait(epoll_.get(), events, static_cast<int>(kLookEvery), 0);
    for (int i = 0; i < n; ++i) {
        // The stop's event stays for every worker to see.
        if (events[i].data.u64 == kStopEvent) continue;
        if (events[i].data.u64 == kRunEvent) {
            // A request granted a turn runs on a worker without one: the edge goes on to another.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(run_fd_.get(), &one, sizeof one);
            continue;
        }
        on_event(events[i]);
    }
}

void ConnectionLoop::requeue(std::unique_ptr<ClientConnection> connection, Ahead ahead) {
    owner_->submit([this, connection = std::move(connection), ahead]() mutable {
        handlers_.request(std::move(connection), ahead);
    });
}

void ConnectionLoop::hand_over(Slot& slot, int fd, uint32_t generation) {
    ConnectionStream& stream = slot.connection->stream;
    if (!stream.whole_request_ahead()) {
        // The rest of the body is the handler's to read: its arrival must not wake a worker each time.
        epoll_event event{};
        event.events = EPOLLET;
        event.data.u64 = event_data(fd, generation);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0) slot.quiet = true;
    } else if (!(slot.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // Whatever comes next (the client's close too) shows as an event, which changes the tag.
        stream.watch_input(&slot.tag, tag(generation, Busy));
    }
}

ConnectionLoop::Release ConnectionLoop::drain(Slot& slot, int fd, uint32_t generation) {
    char discard[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) return arm(slot, fd, generation);
        return close(slot, generation);
    }
}

// The request's first byte arrived: from now on the whole of it has the
// head's time, not the idle time.
void ConnectionLoop::begin(Slot& slot, Clock::time_point now) {
    slot.begun = true;
    slot.until = now + slot.rules.head;
}

ConnectionLoop::Release ConnectionLoop::arm(Slot& slot, int fd, uint32_t generation, bool look) {
    Clock::time_point next = slot.until;
    if (slot.phase == Phase::Sniffing && slot.begun) next = std::min(next, slot.sniff_until);
    // A body held back for the account wakes no worker with its bytes: the timer looks whether it may go on.
    const bool held_back = slot.phase == Phase::Reading && slot.connection->stream.held_back();
    if (held_back) next = std::min(next, Clock::now() + kHeldBackLook);
    slot.look_at.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    // A peek leaves its bytes unread on purpose, and a drain reads until
    // none are left; a request's read that filled its buffer may have left
    // some, and a client's close shown with its last bytes comes as no later
    // event.
    const bool unread =
        slot.phase == Phase::Reading && !held_back &&
        (!slot.connection->stream.input_drained() || (slot.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    if (!slot.registered) {
        if (!register_socket(slot, fd, generation, EPOLL_CTL_ADD)) return Release::Given;
    } else if (look || slot.quiet || slot.writing != (slot.phase == Phase::Flushing)) {
        if (!register_socket(slot, fd, generation, EPOLL_CTL_MOD)) return Release::Given;
    } else {
        uint64_t busy = tag(generation, Busy);
        // No system call: the socket stays registered, and a client that
        // sent nothing meanwhile wakes a worker with its next bytes.
        if (unread || !slot.tag.compare_exchange_strong(busy, tag(generation, Armed), std::memory_order_seq_cst)) {
            // An event came meanwhile (its worker left the slot to its owner), or bytes may wait.
            slot.tag.store(tag(generation, Busy), std::memory_order_relaxed);
            return Release::LookAgain;
        }
    }
    // A server ending meanwhile may have looked at this slot before it was armed.
    if (next.time_since_epoch().count() < timer_at_.load() || control_.ending || stopped_) kick_timer();
    return Release::Given;
}

bool ConnectionLoop::register_socket(Slot& slot, int fd, uint32_t generation, int op) {
    epoll_event event{};
    slot.writing = slot.phase == Phase::Flushing;
    event.events = (slot.writing ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLET;
    event.data.u64 = event_data(fd, generation);
    // A socket handed on and back, or closed by its handler, left its registration behind or took it along.
    const auto call = [&] {
        if (::epoll_ctl(epoll_.get(), op, fd, &event) == 0) return true;
        if (errno != (op == EPOLL_CTL_ADD ? EEXIST : ENOENT)) return false;
        return ::epoll_ctl(epoll_.get(), op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
    };
    const auto refused = [&] {
        // Not registered, so no event took it.
        slot.registered = false;
        slot.tag.store(tag(generation, Busy), std::memory_order_relaxed);
        close(slot, generation);
        return false;
    };
    slot.registered = true;
    slot.quiet = false;
    if (op == EPOLL_CTL_ADD) {
        // No event comes before the call; from within it on, one may take the slot over.
        slot.tag.store(tag(generation, Arming), std::memory_order_release);
        if (!call()) return refused();
        uint64_t arming = tag(generation, Arming);
        slot.tag.compare_exchange_strong(arming, tag(generation, Armed));  // else an event has it already
        return true;
    }
    // A registered socket may show events at any time: the slot stays this
    // thread's during the call, and an event meanwhile has the instance look
    // again, so none is lost.
    for (;;) {
        slot.tag.store(tag(generation, Busy), std::memory_order_relaxed);
        if (!call()) return refused();
        uint64_t busy = tag(generation, Busy);
        if (slot.tag.compare_exchange_strong(busy, tag(generation, Armed))) return true;
    }
}

std::unique_ptr<ClientConnection> ConnectionLoop::detach(Slot& slot) {
    slot.look_at.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
    held_.fetch_sub(1);
    return std::move(slot.connection);
}

ConnectionLoop::Release ConnectionLoop::close(Slot& slot, uint32_t generation) {
    // Closing the socket takes its registration away.
    slot.registered = false;
    slot.quiet = false;
    std::unique_ptr<ClientConnection> connection = detach(slot);
    slot.tag.store(tag(generation + 1, Free), std::memory_order_release);
    close_connection(std::move(connection));
    last_close_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // A wave of closes has the timer ask whether the heap is due back.
    if (closes_.fetch_add(1) + 1 == HeapReturnPolicy::kMany) kick_timer();
    return Release::Given;
}

void ConnectionLoop::kick_timer() {
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        kicked_ = true;
    }
    timer_wake_.notify_one();
}

// Asleep until the earliest slot is due, or a slot due earlier is armed, or
// the server ends or stops.
void ConnectionLoop::run_timer() {
    Clock::time_point next = Clock::time_point::max();
    std::unique_lock<std::mutex> lock(timer_mutex_);
    for (;;) {
        if (!kicked_) {
            if (next == Clock::time_point::max()) {
                timer_wake_.wait(lock, [this] { return kicked_; });
            } else {
                timer_wake_.wait_until(lock, next, [this] { return kicked_; });
            }
        }
        kicked_ = false;
        lock.unlock();
        if (stopped_) return;
        join_retired();
        // Every slot armed from here on kicks the timer, until it knows the earliest again.
        timer_at_.store(Clock::time_point::max().time_since_epoch().count());
        next = expire_due(control_.ending);
        const auto now = Clock::now();
        next = std::min(next, look_for_growth(now));
        heap_return_.held(peak_.exchange(held_.load()));
        if (const size_t closed = closes_.exchange(0); closed > 0)
            heap_return_.closed(Clock::time_point(Clock::duration(last_close_.load())), closed);
        if (heap_return_.due(held_.load(), now)) ::malloc_trim(0);
        next = std::min(next, heap_return_.wake_at());
        timer_at_.store(next.time_since_epoch().count());
        lock.lock();
    }
}

ConnectionLoop::Clock::time_point ConnectionLoop::expire_due(bool ending) {
    const auto now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    const int top = top_fd_.load();
    for (int fd = 0; fd <= top; ++fd) {
        Slot* slot = slot_of(fd, false);
        if (!slot) {
            fd += static_cast<int>(kChunkSlots - 1 - static_cast<size_t>(fd) % kChunkSlots);
            continue;
        }
        const uint64_t held = slot->tag.load();
        if ((held & kStateMask) != Armed) continue;
        const Clock::time_point look{Clock::duration(slot->look_at.load(std::memory_order_relaxed))};
        if (!ending && look > now) {
            earliest = std::min(earliest, look);
            continue;
        }
        const auto generation = static_cast<uint32_t>(held >> 32);
        if (!claim(*slot, generation)) continue;
        if (!ending && now >= slot->until && slot->body) {
            // A body too slow is answered 408, on a worker with a turn.
            hand_over(*slot, fd, generation);
            requeue(detach(*slot), Ahead::TimedOut);
            continue;
        }
        if (ending || now >= slot->until) {
            close(*slot, generation);
            continue;
        }
        // A new connection's head still undecided when its window closed is
        // read as HTTP: its bytes wake a worker at once.
        if (slot->phase == Phase::Sniffing && now >= slot->sniff_until) slot->phase = Phase::Reading;
        // A body held back is read again once the account may take more of it.
        const ConnectionStream& stream = slot->connection->stream;
        const bool again = slot->phase != Phase::Reading || !stream.held_back() || stream.room_again(slot->rules.ahead);
        // An event that came meanwhile has the epoll instance look after all.
        if (arm(*slot, fd, generation, again) == Release::LookAgain) arm(*slot, fd, generation, true);
        earliest = std::min(earliest, Clock::time_point(Clock::duration(slot->look_at.load())));
    }
    return earliest;
}

ConnectionLoop::Clock::time_point ConnectionLoop::look_for_growth(Clock::time_point now) {
    const Clock::rep never = Clock::time_point::max().time_since_epoch().count();
    const Clock::time_point at{Clock::duration(grow_at_.load())};
    if (at == Clock::time_point::max()) return at;
    if (now < at) return at;
    grow_at_.store(never);
    // Still no worker waits, and none came back to wait: those out of the loop are held inside handlers.
    const uint64_t waits = waits_.load();
    if ((waits & kWaiting) == 0 && waits >> 32 == grow_rounds_.load()) add_worker();
    return Clock::time_point::max();
}

}  // namespace nimbo
