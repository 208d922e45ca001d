// Posts to a plain-HTTP child on a numeric IPv4 address, without libcurl. A
// relay wakes once per event of the child: libcurl spends two zero-timeout
// polls and a socket pair per transfer on top of the wait, the read and the
// client's write; here a wake-up is one read: once a reply's bytes come, a
// connection's reads block for at most kCancelPoll, so no read but a reply's
// first needs a poll before it, and a client's hang-up is looked for only when
// a slice passed without a byte. A reply's first byte (and a connect, and a
// full send buffer) is waited for in one poll over the child's socket, the
// client's hang-up and the caller's cancel descriptor, until the deadline: the
// reply and a cancel wake the same wait, so a silent child costs one wake-up,
// and a cancel drops its request at once. Only a stop that no descriptor
// shows (a flag without one, a callback asked while no hang-up is watched)
// has the wait look every kCancelPoll. What one read brings goes to the
// caller in one piece, however many chunks it holds.
// The results (codes, texts, the status once before the first byte) are those
// of post_stream and post over libcurl, so callers cannot tell the two apart.
//
// A connection whose reply ended cleanly is kept for the next post to the same
// child, the newest taken first, for kIdleLimit. How many a child keeps is its
// own: each idle one ties a thread of the child, so a child whose HTTP threads
// are fixed (a plain cpp-httplib child keeps at least eight) keeps four (an
// unset IdleKeeping), few enough that its health checks never wait for a thread,
// while one that adds threads as needed (llama-server) may keep every
// connection its concurrent requests opened. A kept connection the child
// closed before answering is posted on again once, on a fresh connection;
// each is asked before reuse, and one that shows input while idle (a close,
// or bytes no request asked for, such as a second reply) is closed.
// llama-server closes the connection of every streamed reply: once the client
// has the reply, the front has the pool open its replacement, so the next
// post does not connect. Its close may come well after the last chunk, so a
// child said to close streams has such a connection closed here at once,
// never asked; another child's is asked whether it was closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/http/chunked_body.h"
#include "server/utils/http/forwarded_body.h"
#include "server/utils/http/http_client_internal.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/http/loopback_connections.h"
#include "server/utils/lifetime/blocking_region.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo::utils::http_detail {

namespace {

constexpr const char* kTag = "HttpClient";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr size_t kReadChunk = 16 * 1024;
// A read buffer grown past this (by a wide head) is not kept for the thread's next post.
constexpr size_t kMaxKeptBuffer = 64 * 1024;
constexpr size_t kMaxHeadBytes = 100 * 1024;
// How many children's URLs a thread keeps parsed: a server's children and their few paths.
constexpr size_t kKeptTargets = 8;
// A collected body's announced length is reserved up to this; a longer one grows.
constexpr uint64_t kMaxReserve = 8 * 1024 * 1024;
using Target = LoopbackTarget;

struct Failure {
    CURLcode code;
};

// Bytes a post reads into: `capacity` of them, holding whatever an earlier
// post left.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
};

// Set once the thread's end destroyed its keeping: a post after that (from
// another object's destructor) keeps nothing.
// Per-thread guard, no request's state (as the keeping below).
thread_local bool t_keeping_gone = false;

// What a thread keeps from one post to its next. It lives on the heap, so
// that the thread's own storage holds little more than a pointer.
struct ThreadKeeping {
    ~ThreadKeeping() { t_keeping_gone = true; }

    // The target of `url`, parsed when it is none of the last kKeptTargets
    // URLs posted to; null for a URL this client does not take.
    const Target* target(const std::string& url) {
        KeptTarget* oldest = &targets.front();
        for (KeptTarget& kept : targets) {
            if (kept.used != 0 && kept.url == url) {
                kept.used = ++uses;
                return &kept.target;
            }
            if (kept.used < oldest->used) oldest = &kept;
        }
        std::optional<Target> parsed = loopback_target(url);
        if (!parsed) return nullptr;
        *oldest = {url, std::move(*parsed), ++uses};
        return &oldest->target;
    }

    // The read buffer the thread's last post left.
    ReadBuffer buffer;
    // The head of the thread's last post, kept for its room.
    std::string head;
    // A post of this thread runs; one made from its callbacks brings its own
    // buffer and target, so the running one's stay as they are.
    bool posting = false;
    // The children whose streamed replies this thread gave back since it last
    // asked for their closed connections to be replaced.
    std::vector<sockaddr_in> streamed;

    struct KeptTarget {
        std::string url;
        Target target;
        uint64_t used = 0;  // when last posted to, counted in posts; 0: empty
    };
    std::array<KeptTarget, kKeptTargets> targets;
    uint64_t uses = 0;
};

// Per-thread cache, no request's state: the posts of one thread share their buffer and targets whatever
// client object makes them, and posts of other threads run at once.
thread_local std::unique_ptr<ThreadKeeping> t_keeping;

// This thread's keeping, made on first use when `make`; null once the thread's end destroyed it.
ThreadKeeping* thread_keeping(bool make) {
    if (t_keeping_gone) return nullptr;
    if (!t_keeping && make) t_keeping = std::make_unique<ThreadKeeping>();
    return t_keeping.get();
}

// What one post uses of its thread's keeping: its read buffer, as the
// thread's last post left it, and its parsed targets. A post made while
// another of the thread runs (from its callback), or at the thread's end,
// reads into a buffer and parses a target of its own.
class PostKeeping {
public:
    PostKeeping() {
        ThreadKeeping* keeping = thread_keeping(true);
        if (!keeping || keeping->posting) return;
        keeping->posting = true;
        keeping_ = keeping;
        buffer_ = &keeping->buffer;
    }
    ~PostKeeping() {
        if (!keeping_) return;
        keeping_->posting = false;
        if (buffer_->capacity > kMaxKeptBuffer) *buffer_ = {};
        if (keeping_->head.capacity() > kMaxKeptBuffer) keeping_->head = {};
    }
    PostKeeping(const PostKeeping&) = delete;
    PostKeeping& operator=(const PostKeeping&) = delete;

    // As ThreadKeeping::target; it stays as it is until this post ends.
    const Target* target(const std::string& url) {
        if (keeping_) return keeping_->target(url);
        own_target_ = loopback_target(url);
        return own_target_ ? &*own_target_ : nullptr;
    }
    ReadBuffer& buffer() {
        if (!buffer_->bytes) *buffer_ = {std::make_unique_for_overwrite<char[]>(kReadChunk), kReadChunk};
        return *buffer_;
    }
    std::string& head() { return keeping_ ? keeping_->head : own_head_; }

private:
    ThreadKeeping* keeping_ = nullptr;  // while this post holds the thread's keeping
    std::string own_head_;
    ReadBuffer own_;
    ReadBuffer* buffer_ = &own_;
    std::optional<Target> own_target_;
};

// Whether `text` holds `word` (lower case) in any letter case.
bool holds_word(std::string_view text, std::string_view word) {
    for (size_t at = 0; at + word.size() <= text.size(); ++at)
        if (equals_lower(text.substr(at, word.size()), word)) return true;
    return false;
}

// The head fields that frame a reply, as the lines name them: the last of a
// name wins, and a status line among them forgets the ones before it.
struct Framing {
    std::optional<std::string_view> connection;
    std::optional<std::string_view> encoding;
    std::optional<std::string_view> length;

    void read(std::string_view line) {
        const std::optional<HeaderLine> header = split_header_line(line);
        if (!header) {
            if (line.starts_with("HTTP/")) *this = {};
            return;
        }
        if (equals_lower(header->name, "connection")) connection = header->value;
        if (equals_lower(header->name, "transfer-encoding")) encoding = header->value;
        if (equals_lower(header->name, "content-length")) length = header->value;
    }
};

// A head's blank line: where it starts, and its length.
struct HeadEnd {
    size_t at;
    size_t length;
};

// The end of the head at the front of `bytes`, CR LF CR LF or a bare LF LF,
// whichever comes first, found without looking through a body that came
// with the head. The first `searched` bytes are known to hold none: a blank
// line ends past them, so its first line feed is at most two bytes before.
std::optional<HeadEnd> find_head_end(std::string_view bytes, size_t searched) {
    size_t at = bytes.find('\n', searched < 2 ? 0 : searched - 2);
    for (; at != std::string_view::npos && at + 1 < bytes.size(); at = bytes.find('\n', at + 1)) {
        if (bytes[at + 1] == '\n') return HeadEnd{at, 2};
        if (at > 0 && bytes[at - 1] == '\r' && bytes[at + 1] == '\r' && at + 2 < bytes.size() && bytes[at + 2] == '\n')
            return HeadEnd{at - 1, 4};
    }
    return std::nullopt;
}

// What one exchange with the child asks for.
struct Exchange {
    Exchange(const HttpHeaders& sent, const std::function<bool(const char*, size_t)>& chunks)
        : headers(sent), on_chunk(chunks) {}

    const HttpHeaders& headers;
    const std::function<bool(const char*, size_t)>& on_chunk;
    const std::function<void(int)>* on_status = nullptr;
    const std::function<bool()>* should_stop = nullptr;  // asked once per wake-up
    // With should_stop: the caller's flag, and a socket should_stop can say
    // yes for only once it shows a hang-up (-1: none).
    const std::atomic<bool>* cancelled = nullptr;
    int hangup_fd = -1;
    // Readable once `cancelled` is set, or -1.
    int cancel_fd = -1;
    // should_stop asks a callback besides the flag.
    bool asks_callback = false;
    std::map<std::string, std::string>* response_headers = nullptr;
    // Where the body is appended, instead of going to on_chunk.
    GatheredBody* collected = nullptr;
    ReadBuffer* buffer = nullptr;                           // what the reply is read into
    std::string* head = nullptr;                            // what the request's head is written into
    std::optional<std::chrono::seconds> idle;               // no byte for this long ends it
    Clock::time_point deadline = Clock::time_point::max();  // of the whole exchange
    const LongStrings* long_strings = nullptr;              // whose stand-ins the body may carry
};

// A connected non-blocking socket's reads wait in the call, at most kCancelPoll.
bool reads_in_slices(int sock) {
    const timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kCancelPoll).count())};
    return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
           ::fcntl(sock, F_SETFL, O_RDWR) == 0;
}

// Room reserved past a head's start for the caller's headers, the content
// type and the length, enough for a child's key.
constexpr size_t kHeadFieldsRoom = 256;

// The caller's headers less the framing ones, then Content-Type (JSON unless
// they name one).
void append_head_fields(std::string& head, const HttpHeaders& headers) {
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        // The framing is this client's own.
        if (equals_lower(name, "content-length") || equals_lower(name, "transfer-encoding") ||
            equals_lower(name, "host"))
            continue;
        if (equals_lower(name, "content-type")) has_type = true;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!has_type) head += "Content-Type: application/json\r\n";
}

// The thread gave back a streamed reply's connection to `child`.
void remember_streamed(const sockaddr_in& child) {
    ThreadKeeping* keeping = thread_keeping(true);
    if (!keeping) return;  // the thread ends: nobody asks for a replacement
    std::vector<sockaddr_in>& streamed = keeping->streamed;
    if (std::none_of(streamed.begin(), streamed.end(),
                     [&](const sockaddr_in& kept) { return same_address(kept, child); }))
        streamed.push_back(child);
}

// One transfer: the connection, the response's framing as it is read, and
// the caller's callbacks.
class LoopbackStream {
public:
    // `kept`: an idle connection to the child, else a fresh one is opened;
    // `sent`: a connection that carries the request already.
    LoopbackStream(const Exchange& exchange, UniqueFd kept, bool sent = false)
        : exchange_(exchange), sock_(std::move(kept)), hangup_fd_(exchange.hangup_fd), request_sent_(sent) {
        reused_ = sock_.valid();
    }

    // The transfer's end: CURLE_OK, or why it stopped. A connection whose
    // reply ended cleanly is kept for the next post.
    CURLcode run(const Target& target, const std::string& body);
    int status() const { return status_; }
    // A kept connection the child closed before any byte of a reply: the
    // post may go again on a fresh one.
    bool closed_unanswered(CURLcode code) const {
        return reused_ && !any_byte_ &&
               (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR);
    }

private:
    enum class Body { None, Length, Chunked, UntilClose };

    void connect(const Target& target);
    void send_request(const Target& target, const std::string& body);
    // Writes the vectors in order, as many at a time as one sendmsg takes.
    void send_all(iovec* vectors, size_t count);
    // Whether the connection may carry the next post once this reply is read.
    bool reusable() const;
    // Waits until the socket is ready for `events`, the watched hang-up and
    // cancel descriptor beside it (and, while a stop may come that neither
    // shows, asking the caller at least every kCancelPoll); throws the reason
    // of a stop.
    // The events of the connection that ended the wait.
    short wait(short events, Clock::time_point deadline, CURLcode on_deadline);
    // Whether every stop shows on a watched descriptor before the caller says yes.
    bool stops_shown() const;
    // Looks, without waiting, whether the watched socket shows a hang-up.
    void look_for_hangup();
    // The watched socket hung up: the caller is asked now and at every turn after.
    void hung_up();
    enum class Read { Bytes, Nothing, End };
    // Reads what arrives: a reply's first bytes after a wait, later ones
    // within kCancelPoll; Nothing when no byte came.
    Read read_some();
    // Takes what the buffer holds: the head, then the body. True once the response is complete.
    bool consume();
    bool parse_head();
    bool consume_body();
    bool consume_chunked();
    void deliver(const char* data, size_t length);
    bool asks_to_stop() const;
    // asks_to_stop, or only the caller's flag while a watched hang-up has
    // not shown: the caller could not say yes.
    bool stop_now() const;
    std::string_view pending() const { return {buffer_.bytes.get() + pos_, end_ - pos_}; }

    // The earliest of the deadline and the idle limit from `since`.
    Clock::time_point deadline_from(Clock::time_point since) const {
        if (!exchange_.idle) return exchange_.deadline;
        return std::min(exchange_.deadline, since + *exchange_.idle);
    }

    const Exchange& exchange_;
    UniqueFd sock_;
    int hangup_fd_;  // watched by every wait until it shows
    bool request_sent_;
    bool reused_ = false;
    bool keep_alive_ = true;  // neither side asked to close, and the reply is HTTP/1.1
    Clock::time_point last_byte_ = Clock::now();
    Clock::time_point looked_ = last_byte_;  // the last look for the watched hang-up
    // Read bytes; buffer_[pos_, end_) is not taken yet. Never cleared, and
    // grown only when a piece of framing outgrows it.
    ReadBuffer& buffer_ = *exchange_.buffer;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool any_byte_ = false;
    bool head_done_ = false;
    size_t head_searched_ = 0;  // of pending(), where no head's end was found
    int status_ = 0;
    bool status_sent_ = false;
    Body body_ = Body::UntilClose;
    uint64_t left_ = 0;  // of a length body
    ChunkedBody chunks_{ChunkedBody::Lines::Lenient};
    std::string joined_;  // the runs of one read, when it brought more than one
};

bool LoopbackStream::asks_to_stop() const {
    if (!exchange_.should_stop || !*exchange_.should_stop) return false;
    try {
        return (*exchange_.should_stop)();
    } catch (...) {
        return true;
    }
}

bool LoopbackStream::stop_now() const {
    if (hangup_fd_ < 0) return asks_to_stop();
    return exchange_.cancelled && exchange_.cancelled->load();
}

CURLcode LoopbackStream::run(const Target& target, const std::string& body) {
    try {
        if (!sock_) connect(target);
        if (asks_to_close(exchange_.headers)) keep_alive_ = false;
        if (!request_sent_) send_request(target, body);
        // As over libcurl, the caller is asked once the request is out (a
        // hang-up already shown is seen once a slice passes without a byte).
        if (stop_now()) return CURLE_ABORTED_BY_CALLBACK;
        for (;;) {
            const Read read = read_some();
            if (read == Read::End) {
                if (consume()) return CURLE_OK;
                if (head_done_ && body_ == Body::UntilClose) return CURLE_OK;
                return any_byte_ ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING;
            }
            if (read == Read::Nothing) {
                if (Clock::now() >= deadline_from(last_byte_)) return CURLE_OPERATION_TIMEDOUT;
                look_for_hangup();
                if (stop_now()) return CURLE_ABORTED_BY_CALLBACK;
                continue;
            }
            // Once per wake-up, after the bytes went to the caller.
            if (consume()) {
                // llama-server closes the connection of every streamed reply
                // right after its last chunk, which a reuse before its FIN arrives would
                // find only by a failed post, sent to the child in vain.
                if (reusable()) {
                    const bool streamed = body_ == Body::Chunked;
                    IdleConnections::instance().give_back(target.address, std::move(sock_), streamed);
                    if (streamed) remember_streamed(target.address);
                }
                return CURLE_OK;
            }
            // The clock is read only for a reply that keeps coming, which
            // still has the hang-up looked for every slice.
            last_byte_ = Clock::now();
            if (last_byte_ - looked_ >= kCancelPoll) look_for_hangup();
            if (stop_now()) return CURLE_ABORTED_BY_CALLBACK;
        }
    } catch (const Failure& failure) {
        return failure.code;
    }
}

bool LoopbackStream::reusable() const { return keep_alive_ && body_ != Body::UntilClose && pos_ == end_; }

// A connect still pending after its slice is waited for.
void LoopbackStream::connect(const Target& target) {
    const Connect started = start_connect(sock_, target.address);
    if (started == Connect::Done) return;
    if (started == Connect::Failed) throw Failure{CURLE_COULDNT_CONNECT};
    wait(POLLOUT, std::min(exchange_.deadline, Clock::now() + kConnectTimeout), CURLE_OPERATION_TIMEDOUT);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        throw Failure{CURLE_COULDNT_CONNECT};
}

void LoopbackStream::send_request(const Target& target, const std::string& body) {
    // A long string kept in a request's text goes out from there, uncopied.
    std::vector<std::string_view> pieces;
    if (const LongStrings* strings = long_strings_named_in(exchange_.long_strings, body))
        pieces = strings->pieces(body);
    size_t length = pieces.empty() ? body.size() : 0;
    for (const std::string_view piece : pieces) length += piece.size();
    std::string& head = *exchange_.head;
    head.assign(target.head_start);
    append_head_fields(head, exchange_.headers);
    char digits[24];
    char* digits_end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    head.append("Content-Length: ").append(digits, digits_end).append("\r\n\r\n");
    const auto vector = [](std::string_view bytes) { return iovec{const_cast<char*>(bytes.data()), bytes.size()}; };
    if (pieces.empty()) {
        iovec vectors[] = {vector(head), vector(body)};
        send_all(vectors, std::size(vectors));
        return;
    }
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size() + 1);
    vectors.push_back(vector(head));
    for (const std::string_view piece : pieces) vectors.push_back(vector(piece));
    send_all(vectors.data(), vectors.size());
}

void LoopbackStream::send_all(iovec* vectors, size_t count) {
    size_t next = 0;  // the first vector not yet wholly sent
    for (;;) {
        while (next < count && vectors[next].iov_len == 0) ++next;
        if (next == count) return;
        msghdr message{};
        message.msg_iov = vectors + next;
        message.msg_iovlen = std::min<size_t>(count - next, IOV_MAX);
        const ssize_t n = ::sendmsg(sock_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw Failure{CURLE_SEND_ERROR};
            const short ready = wait(POLLOUT | POLLIN, deadline_from(Clock::now()), CURLE_OPERATION_TIMEDOUT);
            if (stop_now()) throw Failure{CURLE_ABORTED_BY_CALLBACK};
            // A child that answers (or closes) before it took the whole request
            // wants no more of it: its answer is the reply, and the connection
            // ends with it (RFC 9112 9.5).
            if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep_alive_ = false;
                return;
            }
            continue;
        }
        for (auto sent = static_cast<size_t>(n); sent > 0;) {
            iovec& vector = vectors[next];
            const size_t taken = std::min(sent, vector.iov_len);
            vector.iov_base = static_cast<char*>(vector.iov_base) + taken;
            vector.iov_len -= taken;
            sent -= taken;
            if (vector.iov_len == 0) ++next;
        }
    }
}

bool LoopbackStream::stops_shown() const {
    if (exchange_.cancelled && exchange_.cancel_fd < 0) return false;
    return !exchange_.asks_callback || hangup_fd_ >= 0;
}

short LoopbackStream::wait(short events, Clock::time_point deadline, CURLcode on_deadline) {
    // The whole wait, its slices and its looks for a stop in between (which
    // may ask the client's connection): the front's turn goes to others meanwhile.
    const utils::BlockingRegion waiting;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) throw Failure{on_deadline};
        const bool sliced = !stops_shown();
        const Clock::duration left = sliced ? std::min<Clock::duration>(deadline - now, kCancelPoll) : deadline - now;
        // No deadline, and every stop shown by a descriptor: nothing but the descriptors ends the wait.
        int ms = -1;
        if (sliced || deadline != Clock::time_point::max()) {
            const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = static_cast<int>(std::clamp<decltype(whole)>(whole, 1, INT_MAX));
        }
        // A negative descriptor is left out by poll.
        pollfd pfd[3] = {{sock_.get(), events, 0}, {hangup_fd_, POLLRDHUP, 0}, {exchange_.cancel_fd, POLLIN, 0}};
        const int ready = ::poll(pfd, std::size(pfd), ms);
        if (ready < 0 && errno != EINTR) throw Failure{events == POLLOUT ? CURLE_SEND_ERROR : CURLE_RECV_ERROR};
        if (ready > 0 && pfd[2].revents != 0) throw Failure{CURLE_ABORTED_BY_CALLBACK};
        if (ready > 0 && pfd[1].revents != 0) hung_up();
        if (ready > 0 && pfd[0].revents != 0) return pfd[0].revents;
        if (ready == 0 && stop_now()) throw Failure{CURLE_ABORTED_BY_CALLBACK};
    }
}

void LoopbackStream::hung_up() {
    hangup_fd_ = -1;
    if (asks_to_stop()) throw Failure{CURLE_ABORTED_BY_CALLBACK};
}

void LoopbackStream::look_for_hangup() {
    if (hangup_fd_ < 0) return;
    looked_ = Clock::now();
    pollfd pfd{hangup_fd_, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && pfd.revents != 0) hung_up();
}

LoopbackStream::Read LoopbackStream::read_some() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (buffer_.capacity - end_ < kReadChunk / 4) {
        // What is left of the framing moves to the front, or the buffer grows.
        std::memmove(buffer_.bytes.get(), buffer_.bytes.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        if (buffer_.capacity - end_ < kReadChunk / 4) {
            auto grown = std::make_unique_for_overwrite<char[]>(buffer_.capacity * 2);
            std::memcpy(grown.get(), buffer_.bytes.get(), end_);
            buffer_ = {std::move(grown), buffer_.capacity * 2};
        }
    }
    // A reply's first bytes are waited for in poll and then read without
    // waiting: a recv blocked when the loopback delivery wakes it spins on
    // the socket's lock, which the delivery on the child's core still holds.
    // A reply that keeps coming blocks in recv, one call per event.
    if (!any_byte_) wait(POLLIN, deadline_from(last_byte_), CURLE_OPERATION_TIMEDOUT);
    ssize_t n;
    do {
        if (any_byte_) {
            // A wait for the child's next bytes: the front's turn goes to others meanwhile.
            const utils::BlockingRegion waiting;
            n = ::recv(sock_.get(), buffer_.bytes.get() + end_, buffer_.capacity - end_, 0);
        } else {
            n = ::recv(sock_.get(), buffer_.bytes.get() + end_, buffer_.capacity - end_, MSG_DONTWAIT);
        }
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Nothing;
        throw Failure{CURLE_RECV_ERROR};
    }
    if (n == 0) return Read::End;
    any_byte_ = true;
    return Read::Bytes;
}

bool LoopbackStream::consume() {
    while (!head_done_) {
        if (!parse_head()) return false;
    }
    return consume_body();
}

// One head (an interim 1xx one is skipped); false while it is incomplete.
bool LoopbackStream::parse_head() {
    const std::string_view pending = this->pending();
    const std::optional<HeadEnd> found = find_head_end(pending, head_searched_);
    if (!found) {
        if (pending.size() > kMaxHeadBytes) throw Failure{CURLE_RECV_ERROR};
        head_searched_ = pending.size();
        return false;
    }
    head_searched_ = 0;
    const std::string_view head = pending.substr(0, found->at);
    pos_ += found->at + found->length;
    const size_t line_end = head.find('\n');
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.ends_with('\r')) status_line.remove_suffix(1);
    // "HTTP/1.x NNN reason"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
        throw Failure{CURLE_WEIRD_SERVER_REPLY};
    int status = 0;
    const auto [ptr, error] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (error != std::errc() || ptr != status_line.data() + 12) throw Failure{CURLE_WEIRD_SERVER_REPLY};
    if (status >= 100 && status < 200) return true;  // interim: the real head follows
    status_ = status;
    // Straight into the caller's map when it asked for one; the framing is
    // read from the lines as that map holds them (the last of a name wins).
    std::map<std::string, std::string>* headers = exchange_.response_headers;
    if (headers) headers->clear();
    Framing framing;
    for (size_t at = line_end; at != std::string_view::npos && at < head.size();) {
        const size_t next = head.find('\n', at + 1);
        const std::string_view line =
            head.substr(at + 1, next == std::string_view::npos ? head.size() - at - 1 : next - at);
        if (headers) collect_header_line(line.data(), line.size(), *headers);
        framing.read(line);
        at = next;
    }
    head_done_ = true;
    if (!status_line.starts_with("HTTP/1.1")) keep_alive_ = false;
    if (framing.connection && holds_word(*framing.connection, "close")) keep_alive_ = false;
    if (status == 204 || status == 304) {
        body_ = Body::None;
    } else if (framing.encoding && holds_word(*framing.encoding, "chunked")) {
        body_ = Body::Chunked;
    } else if (const std::optional<std::string_view> length = framing.length) {
        const auto [p, e] = std::from_chars(length->data(), length->data() + length->size(), left_);
        if (e != std::errc() || p != length->data() + length->size()) throw Failure{CURLE_WEIRD_SERVER_REPLY};
        body_ = left_ == 0 ? Body::None : Body::Length;
        if (exchange_.collected) {
            // A length past the bound is refused before its bytes are read.
            if (exchange_.collected->refuses_announced(left_)) throw Failure{CURLE_WRITE_ERROR};
            exchange_.collected->body->reserve(std::min<uint64_t>(left_, kMaxReserve));
        }
    }
    return true;
}

void LoopbackStream::deliver(const char* data, size_t length) {
    if (length == 0) return;
    bool accepted = false;
    try {
        if (!status_sent_) {
            status_sent_ = true;
            if (exchange_.on_status && *exchange_.on_status) (*exchange_.on_status)(status_);
        }
        if (exchange_.collected) {
            accepted = exchange_.collected->append(data, length);
        } else {
            accepted = exchange_.on_chunk(data, length);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Exception in stream callback: " << e.what();
    } catch (...) {
        LOG_ERROR(kTag) << "Unknown exception in stream callback";
    }
    if (!accepted) throw Failure{CURLE_WRITE_ERROR};
}

bool LoopbackStream::consume_body() {
    switch (body_) {
    case Body::None:
        return true;
    case Body::UntilClose: {
        const std::string_view bytes = pending();
        pos_ = end_;
        deliver(bytes.data(), bytes.size());
        return false;
    }
    case Body::Length: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, end_ - pos_));
        deliver(buffer_.bytes.get() + pos_, n);
        pos_ += n;
        left_ -= n;
        return left_ == 0;
    }
    case Body::Chunked:
        return consume_chunked();
    }
    return false;
}

// The runs of every chunk a read brought go to the caller in one piece (a
// stream's last event and its end marker, the events that queued while the
// relay was busy), so the client gets them in one send.
bool LoopbackStream::consume_chunked() {
    const std::string_view bytes = pending();
    std::string_view first;
    size_t runs = 0;
    pos_ += chunks_.feed(bytes, [&](std::string_view run) {
        if (++runs == 1) {
            first = run;
            return;
        }
        if (runs == 2) joined_.assign(first);
        joined_.append(run);
    });
    if (runs == 1) deliver(first.data(), first.size());
    if (runs > 1) deliver(joined_.data(), joined_.size());
    if (chunks_.broken()) throw Failure{CURLE_RECV_ERROR};
    return chunks_.complete();
}

// The connection of a request whose body was forwarded as it arrived, when
// this post is the one it was kept open for (ForwardedBody).
UniqueFd forwarded_request(const Target& target, const std::string& body, const Exchange& exchange) {
    const LongStrings* strings = exchange.long_strings;
    ForwardedBody* forwarded = strings ? strings->forwarded() : nullptr;
    if (!forwarded) return {};
    UniqueFd sock =
        forwarded->complete(target.address, target.path, loopback_head_fields(target, exchange.headers), body);
    if (sock && !reads_in_slices(sock.get())) return {};
    return sock;
}

// One post, on an idle connection to the child when there is one.
CURLcode transfer(const Target& target, const std::string& body, const Exchange& exchange, int& status) {
    if (UniqueFd sent = forwarded_request(target, body, exchange)) {
        LoopbackStream stream(exchange, std::move(sent), true);
        const CURLcode code = stream.run(target, body);
        status = stream.status();
        if (!stream.closed_unanswered(code)) return code;
    }
    if (UniqueFd kept = IdleConnections::instance().take(target.address)) {
        LoopbackStream stream(exchange, std::move(kept));
        const CURLcode code = stream.run(target, body);
        status = stream.status();
        if (!stream.closed_unanswered(code)) return code;
    }
    LoopbackStream stream(exchange, UniqueFd());
    const CURLcode code = stream.run(target, body);
    status = stream.status();
    return code;
}

}  // namespace

// "http://a.b.c.d:port/path" only; anything else is left to libcurl.
std::optional<LoopbackTarget> loopback_target(const std::string& url) {
    constexpr std::string_view kScheme = "http://";
    if (!std::string_view(url).starts_with(kScheme)) return std::nullopt;
    const size_t authority_end = url.find('/', kScheme.size());
    const std::string authority = url.substr(kScheme.size(), authority_end - kScheme.size());
    const size_t colon = authority.find(':');
    if (colon == std::string::npos) return std::nullopt;
    LoopbackTarget target;
    const std::string ip = authority.substr(0, colon);
    if (::inet_pton(AF_INET, ip.c_str(), &target.address.sin_addr) != 1) return std::nullopt;
    const std::string_view port_text = std::string_view(authority).substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
        return std::nullopt;
    target.address.sin_family = AF_INET;
    target.address.sin_port = htons(static_cast<uint16_t>(port));
    target.path = authority_end == std::string::npos ? "/" : url.substr(authority_end);
    if (target.path.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
    target.head_start = "POST " + target.path + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + kUserAgent +
                        "\r\nAccept: */*\r\n";
    return target;
}

std::string loopback_head_fields(const LoopbackTarget& target, const HttpHeaders& headers) {
    std::string head;
    head.reserve(target.head_start.size() + kHeadFieldsRoom);
    head = target.head_start;
    append_head_fields(head, headers);
    return head;
}

bool asks_to_close(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers)
        if (equals_lower(name, "connection") && holds_word(value, "close")) return true;
    return false;
}

void close_idle_loopback_connections(int port) { IdleConnections::instance().drop_port(port); }

void replace_closed_loopback_connections() {
    ThreadKeeping* keeping = thread_keeping(false);
    if (!keeping || keeping->streamed.empty()) return;
    std::vector<sockaddr_in> children;
    children.swap(keeping->streamed);
    for (const sockaddr_in& child : children) IdleConnections::instance().replace_closed(child);
}

void keep_idle_loopback_connections(int port, HttpClient::IdleKeeping keeping) {
    IdleConnections::instance().drop_port(port, keeping);
}

std::optional<HttpResponse> post_stream_loopback(const std::string& url, const std::string& body,
                                                 const std::function<bool(const char*, size_t)>& on_chunk,
                                                 const StreamOptions& options) {
    if (options.policy != PlainHttpOnly) return std::nullopt;
    PostKeeping keeping;
    const Target* target = keeping.target(url);
    if (!target) return std::nullopt;
    Exchange exchange(options.headers, on_chunk);
    exchange.on_status = &options.on_status;
    exchange.should_stop = &options.should_cancel;
    exchange.asks_callback = static_cast<bool>(options.should_cancel);
    exchange.response_headers = options.response_headers;
    exchange.long_strings = options.long_strings;
    if (const int idle = resolve_timeout_seconds(options.idle_timeout_s); idle > 0)
        exchange.idle = std::chrono::seconds(idle);
    exchange.buffer = &keeping.buffer();
    exchange.head = &keeping.head();
    HttpResponse response;
    const CURLcode code = transfer(*target, body, exchange, response.status_code);
    response.curl_code = static_cast<int32_t>(code);
    if (code != CURLE_OK) response.error = curl_easy_strerror(code);
    return response;
}

std::optional<HttpResponse> post_loopback(const std::string& url, const std::string& body, const PostOptions& options,
                                          CURLcode& code) {
    if (options.policy != PlainHttpOnly) return std::nullopt;
    PostKeeping keeping;
    const Target* target = keeping.target(url);
    if (!target) return std::nullopt;
    HttpResponse response;
    static const std::function<bool(const char*, size_t)> kNoChunks;  // the body is collected instead
    std::function<bool()> stop;
    if (options.cancel.cancelled || options.cancel.should_cancel)
        stop = [&cancel = options.cancel] { return cancel.should_abort(); };
    Exchange exchange(options.sent_headers(), kNoChunks);
    exchange.should_stop = &stop;
    if (stop) {
        exchange.cancelled = options.cancel.cancelled;
        if (options.cancel.cancelled) exchange.cancel_fd = options.cancel.cancel_fd;
        exchange.asks_callback = static_cast<bool>(options.cancel.should_cancel);
        if (options.cancel.should_cancel) exchange.hangup_fd = options.cancel.hangup_fd;
    }
    if (options.reply_headers) exchange.response_headers = &response.headers;
    const BodyBounds bounds = post_body_bounds(options);
    response.held = HeldAnswerBytes(bounds.budget);
    GatheredBody gathered{.body = &response.body,
                          .limit = bounds.limit,
                          .keeps_head = bounds.keeps_head,
                          .held = bounds.budget ? &response.held : nullptr};
    exchange.collected = &gathered;
    exchange.long_strings = options.long_strings;
    if (const int timeout = resolve_timeout_seconds(options.timeout_s); timeout > 0)
        exchange.deadline = Clock::now() + std::chrono::seconds(timeout);
    exchange.buffer = &keeping.buffer();
    exchange.head = &keeping.head();
    code = transfer(*target, body, exchange, response.status_code);
    if (gathered.overflow == BodyOverflow::None) return response;
    // A kept head ends its transfer as a success, as over libcurl.
    if (gathered.keeps_head && code == CURLE_WRITE_ERROR) {
        code = CURLE_OK;
        return response;
    }
    gathered.throw_overflow();
    return response;
}

}  // namespace nimbo::utils::http_detail
