#include "server/front/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "server/front/request_context.h"
#include "server/utils/lifetime/blocking_region.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// The longest single poll, so a stop is noticed this soon.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// One recv into the read-ahead buffer.
constexpr size_t kReadChunk = 16 * 1024;
// The same while a large body comes in: the library reads it 4 KiB at a
// time, and fewer, larger reads cost less per byte.
constexpr size_t kBodyReadChunk = 64 * 1024;
// A read-ahead buffer above this size is given back between requests.
constexpr size_t kKeptBuffer = 64 * 1024;
// The field line of a chunked answer's head, as the library writes it.
constexpr std::string_view kChunkedField = "\r\nTransfer-Encoding: chunked\r\n";
// What each connection may hold ahead outside the account, as it may hold a
// head: a small request's body is read ahead however full the account is.
constexpr uint64_t kFreeAhead = kKeptBuffer;
// A read into a buffer with less room than this lands on the stack first.
constexpr size_t kLanding = 4096;
// The first and the largest block of a body read ahead past the buffer.
constexpr size_t kFirstSpillBlock = 4096;
constexpr size_t kSpillBlock = 1024 * 1024;
// What a client that waits for it is told before it sends its body.
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Dotted decimal, as inet_ntop writes it, which it does through sprintf.
void ipv4_text(const in_addr& address, std::string& ip) {
    unsigned char octets[4];
    std::memcpy(octets, &address.s_addr, sizeof octets);
    char text[INET_ADDRSTRLEN];
    char* out = text;
    for (size_t i = 0; i < sizeof octets; ++i) {
        if (i > 0) *out++ = '.';
        // At most three digits an octet, which bounds every write by the buffer's size.
        out = std::to_chars(out, out + 3, static_cast<unsigned>(octets[i])).ptr;
    }
    ip.assign(text, out);
}

void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ipv4_text(a->sin_addr, ip);
        port = ntohs(a->sin_port);
        return;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// The account's part of what a connection holds ahead.
uint64_t ahead_charged(uint64_t ahead) { return ahead - std::min(ahead, kFreeAhead); }

int slice_ms(std::chrono::steady_clock::duration left) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, kPollSlice);
    return std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
}

}  // namespace

ConnectionStream::ConnectionStream(socket_t sock, const ConnectionControl& control,
                                   std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                                   AheadAccount& account)
    : sock_(sock), control_(control), share_(account), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

ConnectionStream::Wait ConnectionStream::wait(short events, Clock::time_point deadline) const {
    // The whole wait, its slices and looks in between: the front's turn goes to others meanwhile.
    const utils::BlockingRegion waiting;
    for (;;) {
        // Read every round: a stop may set it while this wait runs.
        const Clock::time_point abort_at{Clock::duration(control_.abort_at.load())};
        const auto now = Clock::now();
        if (now >= abort_at) return Wait::Stopped;
        if (now >= deadline) return Wait::TimedOut;
        pollfd pfd{sock_, events, 0};
        const int rc = ::poll(&pfd, 1, slice_ms(std::min(deadline, abort_at) - now));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (pfd.revents & POLLNVAL)) return Wait::Failed;
        if (rc == 0) continue;
        // For reads, a hang-up still leaves data or the end of stream to read.
        if ((events & POLLOUT) && (pfd.revents & (POLLERR | POLLHUP))) return Wait::Failed;
        return Wait::Ready;
    }
}

bool ConnectionStream::is_readable() const {
    return pos_ < buffer_.size() || wait(POLLIN, Clock::now() + read_timeout_) == Wait::Ready;
}

bool ConnectionStream::is_writable() const {
    // The writes of a rest kept from its file wait on nobody.
    if (rest_file_) return !aborted();
    return wait(POLLOUT, Clock::now() + write_timeout_) == Wait::Ready;
}

bool ConnectionStream::input_closed() const {
    if (pos_ < buffer_.size()) return false;
    if (peer_closed_) return true;
    if (drained_ && input_tag_ && input_tag_->load(std::memory_order_acquire) == input_unchanged_) return false;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool ConnectionStream::client_gone() const {
    if (!input_closed()) return false;
    if (!probed_) {
        probed_ = true;
        if (!http11_) return false;
        static constexpr char kInterim[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(sock_, kInterim, sizeof(kInterim) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK)
            return true;
    }
    pollfd pfd{sock_, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

bool ConnectionStream::found_gone() const {
    if (!probed_) return false;
    pollfd pfd{sock_, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

ssize_t ConnectionStream::receive(char* ptr, size_t size) {
    for (;;) {
        if (wait(POLLIN, Clock::now() + read_timeout_) != Wait::Ready) return -1;
        const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
        note_drained(n, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

ssize_t ConnectionStream::fill(size_t chunk) {
    if (pos_ == buffer_.size() && head_left_ == 0) {
        buffer_.clear();
        pos_ = 0;
        searched_ = 0;
    }
    const size_t old = buffer_.size();
    char landing[kLanding];
    if (buffer_.capacity() - old < sizeof landing) {
        // A read the buffer has little room for lands on the stack: a request
        // of a few hundred bytes then takes a block of its own size instead of
        // a zeroed one of the chunk's, which the allocator serves only after
        // merging its small free blocks, and what trickles in holds only what
        // came (the buffer grows as appends grow it). One page, which the
        // answer's own calls touch anyway: a deeper one would stay resident in
        // every worker's stack.
        const size_t asked = std::min(chunk, sizeof landing);
        const ssize_t n = ::recv(sock_, landing, asked, MSG_DONTWAIT);
        note_drained(n, asked);
        if (n > 0) buffer_.append(landing, static_cast<size_t>(n));
        settle_buffer();
        return n;
    }
    const size_t room = std::min(chunk, buffer_.capacity() - old);
    buffer_.resize(old + room);
    const ssize_t n = ::recv(sock_, buffer_.data() + old, room, MSG_DONTWAIT);
    note_drained(n, room);
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    // The library reads a head a byte at a time; every head byte is read ahead.
    if (size == 1 && head_left_ > 0 && pos_ < buffer_.size()) {
        *ptr = buffer_[pos_++];
        --head_left_;
        return 1;
    }
    return read_any(ptr, size);
}

ssize_t ConnectionStream::read_any(char* ptr, size_t size) {
    size = allowance(size);
    if (size == 0) return 0;
    for (;;) {
        const ssize_t n = read_raw(ptr, size);
        if (n <= 0) return n;
        const ssize_t kept = account(ptr, static_cast<size_t>(n));
        // Bytes the library is not shown (a trailer's fields) are no end of input.
        if (kept != 0) return kept;
    }
}

ssize_t ConnectionStream::read_raw(char* ptr, size_t size) {
    if (pos_ == buffer_.size() && spilled_ > 0) return static_cast<ssize_t>(take_spilled(ptr, size));
    if (pos_ == buffer_.size()) {
        if (input_ended_) return 0;
        // Large reads go straight to the caller; small ones refill the buffer.
        if (size >= kReadChunk) return receive(ptr, size);
        // A body still coming in is most often there already: the wait comes
        // only once a read found nothing, and a stop is looked at first.
        if (Clock::now() >= Clock::time_point{Clock::duration(control_.abort_at.load())}) return -1;
        const size_t chunk = allowance(kBodyReadChunk) == kBodyReadChunk ? kBodyReadChunk : kReadChunk;
        ssize_t n = fill(chunk);
        while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait(POLLIN, Clock::now() + read_timeout_) != Wait::Ready) return -1;
            n = fill(chunk);
        }
        if (n <= 0) return n;
    }
    const size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (write_failed_) return -1;
    if (rest_file_) return static_cast<ssize_t>(size);
    if (unframes_chunks_) return write_unframed(ptr, size);
    if (!held_head_.empty()) return send_after_head(ptr, size);
    const std::string_view bytes(ptr, size);
    // An interim "HTTP/1.1 100 Continue" comes before the final head.
    if (answered_ || !bytes.starts_with("HTTP/1.") || bytes.size() < 10 || bytes[9] == '1') return send_some(ptr, size);
    answered_ = true;
    // RFC 9112 6.1: an HTTP/1.0 client cannot read chunks; its answer ends with the connection.
    unframes_chunks_ = !http11_ && bytes.find(kChunkedField) != std::string_view::npos;
    if (unframes_chunks_) unchunked_ = utils::ChunkedBody(utils::ChunkedBody::Lines::Lenient);
    frames_chunks_ = !unframes_chunks_ && frames_plain_chunks(bytes);
    body_left_ = announced_body(bytes);
    const bool rewritten = !message_complete() || unframes_chunks_ || says_close(bytes);
    if (body_left_ > 0 || hold_chunked_head_) {
        // The library writes a body of announced length right after its head:
        // both go out in one send.
        // Into the held head's own storage, which the connection keeps from one answer to the next.
        if (rewritten) {
            final_head(bytes, held_head_);
        } else {
            held_head_.assign(bytes);
        }
        return static_cast<ssize_t>(size);
    }
    if (!rewritten) return send_some(ptr, size);
    std::string head;
    final_head(bytes, head);
    for (size_t sent = 0; sent < head.size();) {
        const ssize_t n = send_some(head.data() + sent, head.size() - sent);
        if (n < 0) return n;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

uint64_t ConnectionStream::announced_body(std::string_view head) {
    if (head.find("\r\nTransfer-Encoding:") != std::string_view::npos) return 0;
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) return 0;
    const size_t digits = at + sizeof("\r\nContent-Length: ") - 1;
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(head.data() + digits, head.data() + head.size(), length);
    return error == std::errc() && end != head.data() + digits ? length : 0;
}

// The library writes its head in one write, its fields as "Name: value\r\n".
bool ConnectionStream::frames_plain_chunks(std::string_view head) {
    return head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos &&
           head.find("\r\nContent-Encoding:") == std::string_view::npos;
}

bool ConnectionStream::take_body(const char*& data, size_t& length) {
    if (framing_.kind != BodyFraming::Length || head_left_ > 0 || body_read_ > 0 || spilled_ > 0) return false;
    if (buffer_.size() - pos_ < framing_.length) return false;
    data = buffer_.data() + pos_;
    length = static_cast<size_t>(framing_.length);
    // As the library's reads of it would have left the stream.
    pos_ += length;
    body_read_ = framing_.length;
    return true;
}

ClientProbe::ChunkWrite ConnectionStream::write_chunk(const char* data, size_t length) {
    if (!frames_chunks_) return ChunkWrite::NotFramed;
    if (write_failed_) return ChunkWrite::Failed;
    // The size in lower-case hexadecimal digits, without leading zeros.
    char size_line[2 * sizeof(size_t) + 2];
    char* first = std::end(size_line);
    *--first = '\n';
    *--first = '\r';
    for (size_t left = length;; left >>= 4) {
        *--first = "0123456789abcdef"[left & 15];
        if (left < 16) break;
    }
    chunk_.assign(first, std::end(size_line));
    chunk_.append(data, length);
    chunk_.append("\r\n", 2);
    for (size_t sent = 0; sent < chunk_.size() && !write_failed_;) {
        const ssize_t n = write(chunk_.data() + sent, chunk_.size() - sent);
        if (n < 0) write_failed_ = true;
        sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    // An occasional large chunk does not stay with the connection.
    if (chunk_.capacity() > kKeptBuffer) std::string().swap(chunk_);
    return write_failed_ ? ChunkWrite::Failed : ChunkWrite::Sent;
}

// While the server serves, abort_at is the far future, and the clock is not read.
bool ConnectionStream::aborted() const {
    const Clock::rep at = control_.abort_at.load();
    return at != Clock::time_point::max().time_since_epoch().count() &&
           Clock::now() >= Clock::time_point{Clock::duration(at)};
}

bool write_body_chunk(httplib::DataSink& library, ClientProbe* probe, const char* data, size_t length) {
    if (probe && length > 0) {
        switch (probe->write_chunk(data, length)) {
        case ClientProbe::ChunkWrite::Sent:
            return true;
        case ClientProbe::ChunkWrite::Failed:
            (void)library.write(data, length);
            return false;
        case ClientProbe::ChunkWrite::NotFramed:
            break;
        }
    }
    return library.write(data, length);
}

bool ConnectionStream::flush() { return held_head_.empty() || send_after_head(nullptr, 0) >= 0; }

// A failed send shows in the next write, which fails the same way.
void ConnectionStream::send_held_head() { (void)flush(); }

ssize_t ConnectionStream::send_after_head(const char* ptr, size_t size) {
    for (;;) {
        if (aborted()) return -1;
        iovec parts[2] = {{held_head_.data() + held_sent_, held_head_.size() - held_sent_},
                          {const_cast<char*>(ptr), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size > 0 ? 2 : 1;
        const ssize_t n = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            written_ += static_cast<uint64_t>(n);
            const size_t head_left = held_head_.size() - held_sent_;
            if (static_cast<size_t>(n) < head_left) {
                held_sent_ += static_cast<size_t>(n);
                continue;
            }
            held_head_.clear();
            held_sent_ = 0;
            body_left_ -= std::min<uint64_t>(body_left_, static_cast<uint64_t>(n) - head_left);
            return n - static_cast<ssize_t>(head_left);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (keep_unsent(held_head_.substr(held_sent_), ptr, size)) {
            held_head_.clear();
            held_sent_ = 0;
            return static_cast<ssize_t>(size);
        }
        if (wait(POLLOUT, Clock::now() + write_timeout_) != Wait::Ready) return -1;
    }
}

void ConnectionStream::offer_file(std::shared_ptr<const utils::UniqueFd> file, uint64_t at) {
    if (rest_file_) return;
    offered_file_ = std::move(file);
    offered_at_ = at;
    offered_left_ = body_left_;
}

bool ConnectionStream::keep_unsent(std::string_view head, const char* ptr, size_t size) {
    if (size == 0 || size > body_left_) return false;
    // Only the whole rest of a body of announced length, which the answer
    // holds anyway, or a file's piece with the rest of the file behind it.
    if (size != body_left_) {
        if (!offered_file_ || offered_left_ < body_left_) return false;
        rest_at_ = offered_at_ + (offered_left_ - body_left_) + size;
        rest_left_ = body_left_ - size;
        rest_file_ = std::move(offered_file_);
    }
    // Kept past the account's cap too: its worker would hold the same bytes
    // while it waited on the client, and so many such clients would hold as
    // many workers. What it holds leaves the account less room for bodies.
    const size_t kept = head.size() + size;
    hold_ahead(kept);
    unsent_.reserve(kept);
    unsent_.assign(head);
    unsent_.append(ptr, size);
    if (unsent_.capacity() > kept) hold_ahead(unsent_.capacity() - kept);
    unsent_counted_ = unsent_.capacity();
    unsent_pos_ = 0;
    unsent_sent_ = 0;
    body_left_ = 0;
    return true;
}

bool ConnectionStream::refill_from_file() {
    constexpr size_t kPiece = 64 * 1024;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(rest_left_, kPiece));
    if (unsent_.capacity() < want) {
        unsent_.reserve(want);
        hold_ahead(unsent_.capacity() - unsent_counted_);
        unsent_counted_ = unsent_.capacity();
    }
    unsent_.resize(want);
    ssize_t n;
    do {
        n = ::pread(rest_file_->get(), unsent_.data(), want, static_cast<off_t>(rest_at_));
    } while (n < 0 && errno == EINTR);
    // A file cut short meanwhile ends the answer, and with it the connection.
    if (n <= 0) return false;
    unsent_.resize(static_cast<size_t>(n));
    unsent_pos_ = 0;
    rest_at_ += static_cast<uint64_t>(n);
    rest_left_ -= static_cast<uint64_t>(n);
    return true;
}

ConnectionStream::Flush ConnectionStream::flush_unsent() {
    while (has_unsent()) {
        if (aborted()) return Flush::Failed;
        if (unsent_pos_ == unsent_.size() && !refill_from_file()) return Flush::Failed;
        const ssize_t n =
            ::send(sock_, unsent_.data() + unsent_pos_, unsent_.size() - unsent_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            unsent_pos_ += static_cast<size_t>(n);
            unsent_sent_ += static_cast<uint64_t>(n);
            written_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::Pending;
        return Flush::Failed;
    }
    std::string().swap(unsent_);
    unsent_pos_ = 0;
    free_ahead(unsent_counted_);
    unsent_counted_ = 0;
    rest_file_.reset();
    return Flush::Done;
}

bool ConnectionStream::says_close(std::string_view head) {
    return head.find("\r\nConnection: close\r\n") != std::string_view::npos;
}

// A client told to keep the connection may send its next request on it as it
// closes, and see that request fail; one told both keeps it or not as it reads
// them. So a head whose connection closes holds one Connection field, "close".
void ConnectionStream::final_head(std::string_view head, std::string& text) const {
    const size_t end = head.find("\r\n\r\n");
    size_t line = head.find("\r\n");
    // The status line, then each field line but a promise to keep the connection and the chunked field left out.
    text.assign(head.substr(0, line + 2));
    bool dropped = false;
    bool close = false;
    while (end != std::string_view::npos && line < end) {
        const size_t next = head.find("\r\n", line + 2);
        const std::string_view field = head.substr(line + 2, next - line - 2);
        const bool closing = field == "Connection: close";
        const bool drop = (field.starts_with("Connection:") && !closing) || field.starts_with("Keep-Alive:") ||
                          (unframes_chunks_ && head.substr(line, next - line + 2) == kChunkedField);
        if (!drop) text.append(head.substr(line + 2, next - line));
        dropped = dropped || drop;
        close = close || closing;
        line = next;
    }
    if (!dropped) {
        text.assign(head);
        return;
    }
    if (!close) text.append("Connection: close\r\n");
    text.append(head.substr(end + 2));
}

ssize_t ConnectionStream::write_unframed(const char* ptr, size_t size) {
    unchunked_.feed(std::string_view(ptr, size), [this](std::string_view run) {
        for (size_t sent = 0; sent < run.size() && !write_failed_;) {
            const ssize_t n = held_head_.empty() ? send_some(run.data() + sent, run.size() - sent)
                                                 : send_after_head(run.data() + sent, run.size() - sent);
            if (n < 0) write_failed_ = true;
            sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
        }
    });
    return write_failed_ ? -1 : static_cast<ssize_t>(size);
}

ssize_t ConnectionStream::send_some(const char* ptr, size_t size) {
    for (;;) {
        if (aborted()) return -1;
        // Sent first and waited on only when the send buffer is full: a stream
        // writes every event, and a poll before each send costs a system call.
        const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            written_ += static_cast<uint64_t>(n);
            body_left_ -= std::min<uint64_t>(body_left_, static_cast<uint64_t>(n));
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (keep_unsent({}, ptr, size)) return static_cast<ssize_t>(size);
        if (wait(POLLOUT, Clock::now() + write_timeout_) != Wait::Ready) return -1;
    }
}

void ConnectionStream::Address::fill(socket_t sock, int (*ask)(int, sockaddr*, socklen_t*), std::string& ip_out,
                                     int& port_out) {
    if (!known) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        known = ask(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        if (known) address_text(addr, ip, port);
    }
    if (!known) return;
    ip_out = ip;
    port_out = port;
}

void ConnectionStream::Address::set(const sockaddr_storage& addr) {
    address_text(addr, ip, port);
    known = true;
}

void ConnectionStream::know_addresses(const sockaddr_storage* remote, const sockaddr_storage* local) {
    if (remote) remote_.set(*remote);
    if (local) local_.set(*local);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    remote_.fill(
        sock_, [](int s, sockaddr* a, socklen_t* l) { return ::getpeername(s, a, l); }, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    local_.fill(
        sock_, [](int s, sockaddr* a, socklen_t* l) { return ::getsockname(s, a, l); }, ip, port);
}

size_t ConnectionStream::take_spilled(char* ptr, size_t size) {
    std::string& block = spill_.front();
    const size_t n = std::min(size, block.size() - spill_pos_);
    std::memcpy(ptr, block.data() + spill_pos_, n);
    spill_pos_ += n;
    spilled_ -= n;
    if (spill_pos_ == block.size()) {
        free_ahead(block.capacity());
        spill_.pop_front();
        spill_pos_ = 0;
    }
    return n;
}

uint64_t ConnectionStream::body_ahead_bytes() const {
    if (head_length_ == 0) return 0;
    return buffer_.size() - pos_ - head_length_ + spilled_;
}

bool ConnectionStream::accept_body() {
    body_accepted_ = true;
    if (!ahead_framing_.expects_continue || continue_sent_) return true;
    continue_sent_ = true;
    // A connection whose head just arrived has room for these few bytes.
    return ::send(sock_, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof(kContinue) - 1);
}

ssize_t ConnectionStream::fill_body() {
    const uint64_t left = ahead_framing_.length - body_ahead_bytes();
    if (spill_.empty() || spill_.back().size() == spill_.back().capacity()) {
        // A new block is made for what came: twice the last while the body
        // comes fast (a full page came at once), else a page; so what a body
        // holds grows with what came of it, and a fast one is read in large
        // pieces.
        char landing[kFirstSpillBlock];
        const size_t asked = static_cast<size_t>(std::min<uint64_t>(left, sizeof landing));
        const ssize_t n = ::recv(sock_, landing, asked, MSG_DONTWAIT);
        note_drained(n, asked);
        if (n <= 0) return n;
        const size_t size = static_cast<size_t>(n) == sizeof landing ? next_spill_block() : sizeof landing;
        spill_.emplace_back();
        spill_.back().reserve(static_cast<size_t>(std::min<uint64_t>(left, size)));
        spill_.back().append(landing, static_cast<size_t>(n));
        spilled_ += static_cast<uint64_t>(n);
        // make_room took the largest block this could be.
        const size_t capacity = spill_.back().capacity();
        if (capacity > room_) {
            hold_ahead(capacity - room_);
        } else {
            free_ahead(room_ - capacity);
        }
        room_ = 0;
        return n;
    }
    std::string& block = spill_.back();
    const size_t old = block.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(block.capacity() - old, left));
    block.resize(old + room);
    const ssize_t n = ::recv(sock_, block.data() + old, room, MSG_DONTWAIT);
    note_drained(n, room);
    block.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) spilled_ += static_cast<uint64_t>(n);
    return n;
}

size_t ConnectionStream::next_spill_block() const {
    const size_t last = spill_.empty() ? 0 : spill_.back().capacity();
    return std::clamp(2 * last, kFirstSpillBlock, kSpillBlock);
}

uint64_t ConnectionStream::next_growth() const {
    if (ahead_framing_.kind == BodyFraming::Length) {
        if (room_ > 0 || (!spill_.empty() && spill_.back().size() < spill_.back().capacity())) return 0;
        return std::min<uint64_t>(ahead_framing_.length - body_ahead_bytes(), next_spill_block());
    }
    // A chunked body grows the buffer, which doubles when it is full.
    return buffer_.capacity() - buffer_.size() >= kLanding ? 0 : buffer_.capacity();
}

bool ConnectionStream::make_room(const AheadLimits& limits) {
    const uint64_t growth = next_growth();
    if (growth == 0) return true;
    if (!hold_ahead(growth, AheadAccount::cap(limits.body_limit))) return false;
    if (ahead_framing_.kind == BodyFraming::Length) {
        room_ = growth;
        return true;
    }
    const size_t capacity = buffer_.capacity();
    buffer_counted_ += capacity;
    buffer_.reserve(2 * capacity);
    settle_buffer();
    return true;
}

bool ConnectionStream::hold_ahead(uint64_t bytes, uint64_t cap) {
    if (!share_.take(ahead_charged(ahead_ + bytes) - ahead_charged(ahead_), cap)) return false;
    ahead_ += bytes;
    return true;
}

void ConnectionStream::hold_ahead(uint64_t bytes) {
    share_.add(ahead_charged(ahead_ + bytes) - ahead_charged(ahead_));
    ahead_ += bytes;
}

void ConnectionStream::free_ahead(uint64_t bytes) {
    share_.give(ahead_charged(ahead_) - ahead_charged(ahead_ - bytes));
    ahead_ -= bytes;
}

void ConnectionStream::settle_buffer() {
    const size_t capacity = buffer_.capacity();
    if (capacity > buffer_counted_) {
        hold_ahead(capacity - buffer_counted_);
    } else {
        free_ahead(buffer_counted_ - capacity);
    }
    buffer_counted_ = capacity;
}

bool ConnectionStream::room_again(const AheadLimits& limits) const {
    const AheadAccount& account = share_.account();
    const uint64_t growth = ahead_charged(ahead_ + next_growth()) - ahead_charged(ahead_);
    return account.held() + growth <= AheadAccount::cap(limits.body_limit) ||
           account.worker_bodies() < AheadAccount::kBodiesOnWorkers;
}

ConnectionStream::Ahead ConnectionStream::fill_request(const AheadLimits& limits) {
    held_back_ = false;
    for (;;) {
        const Ahead ahead = examine(limits);
        if (ahead != Ahead::Pending) return ahead;
        if (peer_closed_) return head_length_ > 0 ? Ahead::Complete : Ahead::Closed;
        // A pending complete head has its body accepted.
        if (head_length_ > 0 && !make_room(limits)) {
            // The account is full: the library reads the rest on the
            // request's worker, while few do; else it waits in the socket.
            if (share_.take_worker_body()) return Ahead::Complete;
            held_back_ = true;
            return Ahead::Pending;
        }
        const bool body_of_length = head_length_ > 0 && ahead_framing_.kind == BodyFraming::Length;
        const ssize_t n = body_of_length ? fill_body() : fill(kReadChunk);
        if (n == 0) {
            peer_closed_ = true;
        } else if (n < 0 && errno != EINTR) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Ahead::Pending;
            return head_length_ > 0 ? Ahead::Complete : Ahead::Closed;
        }
    }
}

ConnectionStream::Ahead ConnectionStream::examine(const AheadLimits& limits) {
    if (head_length_ == 0) {
        if (const size_t skipped = leading_empty_lines(std::string_view(buffer_).substr(pos_)); skipped > 0) {
            pos_ += skipped;
            searched_ = 0;
        }
        const std::string_view pending(buffer_.data() + pos_, buffer_.size() - pos_);
        head_length_ = request_head_length(pending, searched_);
        searched_ = pending.size();
        if (head_length_ > limits.max_head_bytes || (head_length_ == 0 && pending.size() >= limits.max_head_bytes)) {
            head_length_ = 0;
            return Ahead::TooLarge;
        }
        if (head_length_ == 0) return Ahead::Pending;
        ahead_framing_ = read_framing(head());
        ahead_chunks_ = utils::ChunkedBody();
        ahead_chunks_fed_ = 0;
        body_accepted_ = false;
        continue_sent_ = false;
    }
    return body_ahead(limits);
}

ConnectionStream::Ahead ConnectionStream::body_ahead(const AheadLimits& limits) {
    const RequestFraming& framing = ahead_framing_;
    if (framing.kind == BodyFraming::None || framing.kind == BodyFraming::Invalid) return Ahead::Complete;
    if (framing.kind == BodyFraming::Length) {
        // A body above the limit is refused from the head: it is not waited for.
        if (framing.length > limits.body_limit || body_ahead_bytes() >= framing.length) return Ahead::Complete;
    } else {
        const uint64_t have = body_ahead_bytes();
        ahead_chunks_.feed(std::string_view(buffer_).substr(pos_ + head_length_ + ahead_chunks_fed_));
        ahead_chunks_fed_ = have;
        // A chunk that passes the limit is refused from its size line on: its data is not waited for.
        if (ahead_chunks_.complete() || ahead_chunks_.broken() || ahead_chunks_.announced() > limits.body_limit)
            return Ahead::Complete;
    }
    return body_accepted_ ? Ahead::Pending : Ahead::HeadOnly;
}

bool ConnectionStream::whole_request_ahead() const {
    const RequestFraming& framing = ahead_framing_;
    if (head_length_ == 0) return false;
    if (framing.kind == BodyFraming::None || framing.kind == BodyFraming::Invalid) return true;
    if (framing.kind == BodyFraming::Length) return body_ahead_bytes() >= framing.length;
    return ahead_chunks_.complete();
}

std::string_view ConnectionStream::head() const { return std::string_view(buffer_).substr(pos_, head_length_); }

namespace {

// A field line of a head: where it starts, where the next line starts, and
// its value without the blanks around it.
struct HeadField {
    size_t start = 0;
    size_t next = 0;
    std::string value;
};

// The first field line named `lower_name` at or after `start` (where a line
// begins, past the request line), up to the blank line that ends `head`.
std::optional<HeadField> find_head_field(std::string_view head, size_t start, std::string_view lower_name) {
    while (start < head.size()) {
        const size_t end = head.find('\n', start);
        if (end == std::string_view::npos) break;
        const std::string_view line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && utils::equals_lower(line.substr(0, colon), lower_name))
            return HeadField{.start = start, .next = end + 1, .value = utils::trim(line.substr(colon + 1), " \t\r")};
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> ConnectionStream::take_head_fields(std::string_view lower_name) {
    std::vector<std::string> values;
    for (size_t start = head().find('\n') + 1;;) {
        std::optional<HeadField> field = find_head_field(head(), start, lower_name);
        if (!field) break;
        values.push_back(std::move(field->value));
        buffer_.erase(pos_ + field->start, field->next - field->start);
        head_length_ -= field->next - field->start;
        start = field->start;
    }
    return values;
}

std::optional<std::string> ConnectionStream::head_field(std::string_view lower_name) const {
    for (size_t start = head().find('\n') + 1;;) {
        std::optional<HeadField> field = find_head_field(head(), start, lower_name);
        if (!field) return std::nullopt;
        // The library keeps no field of an empty value.
        if (!field->value.empty()) return std::move(field->value);
        start = field->next;
    }
}

void ConnectionStream::begin_message(const RequestFraming& framing, uint64_t body_limit) {
    request_ = RequestContext{};
    framing_ = framing;
    body_limit_ = body_limit;
    body_read_ = 0;
    written_ = 0;
    answered_ = false;
    hold_chunked_head_ = false;
    frames_chunks_ = false;
    unframes_chunks_ = false;
    write_failed_ = false;
    held_head_.clear();
    held_sent_ = 0;
    body_left_ = 0;
    offered_file_.reset();
    rest_file_.reset();
    chunks_ = utils::ChunkedBody();
    decoded_.reset();
    over_limit_ = false;
    probed_ = false;
    const std::string_view line = head().substr(0, head().find('\r'));
    http11_ = line.ends_with(" HTTP/1.1");
    if (head_length_ > 0) {
        head_left_ = head_length_;
    } else {
        // An oversized head: the library gets what was read ahead and no more.
        head_left_ = buffer_.size() - pos_;
        input_ended_ = true;
    }
}

void ConnectionStream::decode_body(const std::string& coding) {
    decoded_ = DecodedBody::of_coding(coding, body_limit_);
}

size_t ConnectionStream::allowance(size_t wanted) const {
    uint64_t left = head_left_;
    if (framing_.kind == BodyFraming::Length) {
        left += framing_.length - std::min(body_read_, framing_.length);
    } else if (framing_.kind == BodyFraming::Chunked && !chunks_.complete()) {
        return wanted;
    }
    return static_cast<size_t>(std::min<uint64_t>(wanted, left));
}

ssize_t ConnectionStream::account(char* data, size_t n) {
    const size_t head_part = std::min(head_left_, n);
    head_left_ -= head_part;
    if (n == head_part) return static_cast<ssize_t>(n);
    const std::string_view body(data + head_part, n - head_part);
    body_read_ += body.size();
    if (framing_.kind != BodyFraming::Chunked) return !decoded_ || decodes_within(body) ? static_cast<ssize_t>(n) : -1;
    // The library refuses any trailer, which RFC 9112 allows: its fields,
    // which nothing here reads, are left out of what it is given.
    size_t dropped_at = 0;
    size_t dropped = 0;
    bool within = true;
    chunks_.feed(
        body, [&](std::string_view data_run) { within = within && (!decoded_ || decodes_within(data_run)); },
        [&](std::string_view field) {
            if (dropped == 0) dropped_at = head_part + static_cast<size_t>(field.data() - body.data());
            dropped += field.size();
        });
    if (dropped > 0) {
        std::memmove(data + dropped_at, data + dropped_at + dropped, n - dropped_at - dropped);
        n -= dropped;
    }
    if (chunks_.announced() > body_limit_ && !over_limit_) outgrow();
    // Chunks we cannot follow could hide a body of any size.
    return over_limit_ || chunks_.broken() || !within ? -1 : static_cast<ssize_t>(n);
}

bool ConnectionStream::decodes_within(std::string_view coded) {
    const DecodedBody::Take taken = decoded_->take(coded);
    if (taken == DecodedBody::Take::OverLimit && !over_limit_) outgrow();
    return taken == DecodedBody::Take::Within;
}

void ConnectionStream::outgrow() {
    over_limit_ = true;
    // The error answer of this request tells the client why.
    request_.body_limit_exceeded = body_limit_;
}

bool ConnectionStream::message_complete() const {
    if (input_ended_ || head_left_ > 0) return false;
    switch (framing_.kind) {
    case BodyFraming::None:
        return true;
    case BodyFraming::Length:
        return body_read_ >= framing_.length;
    case BodyFraming::Chunked:
        return chunks_.complete();
    case BodyFraming::Invalid:
        return false;
    }
    return false;
}

void ConnectionStream::end_message() {
    // What the library left unread of a body read ahead goes with the request.
    for (const std::string& block : spill_) free_ahead(block.capacity());
    spill_.clear();
    spill_pos_ = 0;
    spilled_ = 0;
    free_ahead(room_);
    room_ = 0;
    // A decoder's window (up to 16 MiB for br) is not kept for the next request.
    decoded_.reset();
    share_.give_worker_body();
    body_accepted_ = false;
    continue_sent_ = false;
    buffer_.erase(0, pos_);
    pos_ = 0;
    searched_ = 0;
    head_length_ = 0;
    head_left_ = 0;
    framing_ = {};
    if (buffer_.capacity() > kKeptBuffer && buffer_.size() <= kKeptBuffer) buffer_.shrink_to_fit();
    settle_buffer();
}

void ConnectionStream::release_buffer() {
    if (pos_ < buffer_.size() || head_left_ > 0) return;
    std::string().swap(buffer_);
    pos_ = 0;
    searched_ = 0;
    settle_buffer();
}

}  // namespace nimbo
