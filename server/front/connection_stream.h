#pragma once
// One accepted connection's bytes as the HTTP library reads and writes them.
// One read-ahead buffer lives as long as the connection, so pipelined
// requests are all answered, in order. Each request is read ahead without
// waiting, by the connection loop, before the library parses it: its head,
// and once the head is accepted its whole body (what did not come with the
// head in blocks of its own, sized by what came and each given back as soon
// as the library has read it), so a body that trickles in holds no thread
// and no more memory than it sent. What the connections hold ahead, past what
// each may hold as it holds a head, is on the front's one account
// (AheadAccount): a body the account has no room for is read on by its
// worker, or, while enough are, waits unread. Each body is followed to its
// end, and every wait of a read or write gives way when the server aborts its
// connections.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "server/front/ahead_account.h"
#include "server/front/decoded_body.h"
#include "server/front/request_context.h"
#include "server/front/request_framing.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo {

// What a stopping server asks of its open connections; shared by the server
// and the streams of its connections.
struct ConnectionControl {
    using Clock = std::chrono::steady_clock;

    // Set: connections waiting for a request, or for the rest of it, end now.
    std::atomic<bool> ending{false};
    // Reads and writes fail from this time on (steady clock ticks); the far
    // future while the server serves.
    std::atomic<Clock::rep> abort_at{Clock::time_point::max().time_since_epoch().count()};
};

class ConnectionStream final : public httplib::Stream, public ClientProbe {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    // What the read-ahead holds of the next request.
    enum class Ahead {
        Pending,   // less than fill_request waits for
        Complete,  // a complete head, with its whole body (or one refused from the head, or what
                   // the account had room for, the rest for the library to read on the worker)
        HeadOnly,  // a complete head whose body is still to come: accept_body, or answer without it
        TooLarge,  // no complete head within the allowed size
        Closed,    // the peer closed, or the connection failed, before a complete head
        TimedOut,  // (the connection loop's word) an accepted body came slower than its rules allow
    };
    // How much of a request is read ahead before it is served.
    struct AheadLimits {
        size_t max_head_bytes = 64 * 1024;
        uint64_t body_limit = 0;  // a body above it is refused, so it is not waited for
    };

    // The time-outs bound each single read or write wait.
    ConnectionStream(socket_t sock, const ConnectionControl& control, std::chrono::microseconds read_timeout,
                     std::chrono::microseconds write_timeout, AheadAccount& account = AheadAccount::process());

    bool is_readable() const override;
    // False once the peer reset the connection or the server aborts it; a
    // peer that only closed its sending side still gets its answer.
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    // Asked of the socket once per connection, not once per request.
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    // The connection's addresses as its accept gave them, so that they are
    // not asked of the socket; a null one is asked on first use.
    void know_addresses(const sockaddr_storage* remote, const sockaddr_storage* local);
    socket_t socket() const override { return sock_; }

    // The peer closed its sending side after everything read so far. A peer
    // that went for good looks the same until something is written to it,
    // which it answers with a reset that is_writable then reports.
    bool input_closed() const override;
    // The loop's word that nothing arrived since the last read as long as
    // `tag` holds `unchanged`, which spares input_closed its look at the socket.
    void watch_input(const std::atomic<uint64_t>* tag, uint64_t unchanged) {
        input_tag_ = tag;
        input_unchanged_ = unchanged;
    }
    void unwatch_input() { input_tag_ = nullptr; }
    int hangup_fd() const override { return sock_; }

    // Before any byte of the answer: whether the client has gone, asked
    // without waiting. A client whose input closed may only have stopped
    // sending (it still gets its answer), so it is asked once with an interim
    // "100 Continue", which every HTTP/1.1 client skips and a peer that is
    // gone answers with a reset. An HTTP/1.0 client cannot be asked and
    // counts as present.
    bool client_gone() const override;
    bool found_gone() const override;
    // For the current request: a chunked final head is held like one that
    // announces a body (flush sends it when nothing follows).
    void hold_stream_head() override { hold_chunked_head_ = true; }
    void send_held_head() override;
    // Through write, as the library's writes go, after a chunked final head
    // without a content encoding; a chunk whose send fails fails every later
    // write of the answer, the library's own included.
    ChunkWrite write_chunk(const char* data, size_t length) override;
    // A body the read-ahead buffer holds whole (not one in blocks of its own).
    bool take_body(const char*& data, size_t& length) override;

    // Reads what has arrived, without waiting, until the next request is
    // there: its head, and once accept_body has taken the head its whole body
    // (none when the framing is refused). Empty lines before a request line
    // are dropped. A peer that closed after a complete head still has it served.
    Ahead fill_request(const AheadLimits& limits);
    // After HeadOnly: the body is read ahead from now on; a client that waits
    // for a 100 Continue is sent one. False when that send failed.
    bool accept_body();
    // The body of the head found ahead was accepted, and its 100 Continue sent.
    bool body_accepted() const { return body_accepted_; }
    bool continue_sent() const { return continue_sent_; }
    // Body bytes of the request ahead that have arrived.
    uint64_t body_ahead_bytes() const;
    // The last fill_request left the rest of an accepted body unread: the
    // account was full, and as many bodies as may be were read on workers.
    bool held_back() const { return held_back_; }
    // Held back: whether the account may take more of the body now.
    bool room_again(const AheadLimits& limits) const;
    // Bytes of the next request have arrived (empty lines before it aside).
    bool request_begun() const { return pos_ < buffer_.size(); }
    // After a Complete fill_request: the whole request, its body included, is read ahead.
    bool whole_request_ahead() const;
    // The socket held nothing more after the last read from it (nothing that
    // arrived since went unread).
    bool input_drained() const { return drained_; }
    // The head, and its framing, found by the last Complete fill_request.
    std::string_view head() const;
    const RequestFraming& head_framing() const { return ahead_framing_; }
    // The chunked body of that head as far as it was read ahead.
    const utils::ChunkedBody& chunks_ahead() const { return ahead_chunks_; }
    // Before begin_message: takes the field lines named `lower_name` (in any
    // case) out of that head, so that the library never reads them; their
    // values, without the blanks around them, in their order.
    std::vector<std::string> take_head_fields(std::string_view lower_name);
    // The first value that is not empty of the field named `lower_name` in
    // that head, as sent (without the blanks around it); none without one.
    std::optional<std::string> head_field(std::string_view lower_name) const;

    // The record of the current request, made fresh by begin_message: it
    // lives with the request, never with the thread that serves it.
    RequestContext& request_record() { return request_; }

    // Starts following the request whose head was read ahead. After a
    // TooLarge head the library sees the bytes read ahead and then the end
    // of input. A chunked body that announces more than body_limit fails its
    // read at the size line that does, before that chunk's data; the fields
    // of its trailer are not shown to the library, which refuses them.
    void begin_message(const RequestFraming& framing, uint64_t body_limit);
    // Then, once the library has parsed the head: the body's Content-Encoding
    // as the library reads it, which it undoes as it reads the body. What
    // that makes of the body is held to body_limit as the bytes pass: the
    // read that would take it past fails, as a chunked body's does, and so
    // does one the library could not decode.
    void decode_body(const std::string& coding);
    // The head and body of the current request were read to their end.
    bool message_complete() const;
    uint64_t body_bytes() const { return body_read_; }
    uint64_t bytes_written() const { return written_; }
    // Sends a final head still held for the body it announces (a HEAD
    // request's answer has none); false when the send fails.
    bool flush();
    // An answer whose whole body was written at once and that the client
    // did not take in time is kept here, its rest sent by the connection loop
    // as the client reads, so that no thread waits on that client.
    bool has_unsent() const { return unsent_pos_ < unsent_.size() || rest_left_ > 0; }
    enum class Flush { Done, Pending, Failed };
    // Sends what it can of the answer kept, without waiting.
    Flush flush_unsent();
    // Bytes of the answer kept that have gone out since it was kept.
    uint64_t unsent_sent() const { return unsent_sent_; }
    // A body of announced length whose bytes from the next write on are
    // those of `file` from `at`: once its client stops taking them, the rest
    // is kept as the file's to send from it as the client reads, and the
    // answer's further writes are dropped (file_rest_kept), so no thread
    // waits on that client and nothing of the file is held whole.
    void offer_file(std::shared_ptr<const utils::UniqueFd> file, uint64_t at) override;
    bool file_rest_kept() const override { return rest_file_ != nullptr; }
    // The current answer's chunks went out without their framing, which only
    // the connection's end can end.
    bool unframed_answer() const { return unframes_chunks_; }
    // Drops the finished request's bytes; a buffer grown large shrinks back.
    void end_message();
    // Between requests, with nothing of the next read ahead: the buffer goes
    // back to the heap, so an idle connection holds none.
    void release_buffer();

private:
    Wait wait(short events, Clock::time_point deadline) const;
    // The state of the read-ahead, without reading.
    Ahead examine(const AheadLimits& limits);
    // How far the body of the head found ahead has come.
    Ahead body_ahead(const AheadLimits& limits);
    // How much of `wanted` still belongs to the current request.
    size_t allowance(size_t wanted) const;
    // Counts the `n` bytes at `data` handed to the library and leaves out of
    // them those it is not shown (the fields of a chunked body's trailer);
    // the bytes left, or -1 once a chunked body announces more than the
    // limit or cannot be followed, or its decoding fails or outgrows it.
    ssize_t account(char* data, size_t n);
    // Body bytes `coded` (of a chunk's data) through decoded_: false once the request fails for them.
    bool decodes_within(std::string_view coded);
    // The body outgrew body_limit_: its reading fails, and its answer says why.
    void outgrow();
    // Before a read of the accepted body: the account's room for what that
    // read may add (a new block, the buffer's growth); false when it has none.
    bool make_room(const AheadLimits& limits);
    // What the next read of the accepted body may add to what is held ahead.
    uint64_t next_growth() const;
    // The block after the last of spill_.
    size_t next_spill_block() const;
    // Counts `bytes` more held ahead: false (none counted) when the account
    // has no room for them under `cap`; without one, whatever it holds.
    bool hold_ahead(uint64_t bytes, uint64_t cap);
    void hold_ahead(uint64_t bytes);
    void free_ahead(uint64_t bytes);
    // Counts the read-ahead buffer's capacity as it is now.
    void settle_buffer();
    // One recv of up to `chunk` bytes into the read-ahead buffer; its result.
    ssize_t fill(size_t chunk);
    // One recv of the accepted body of announced length, past what came with
    // its head: into the blocks, never beyond the body's end.
    ssize_t fill_body();
    // Copies from the blocks, freeing each once read.
    size_t take_spilled(char* ptr, size_t size);
    ssize_t receive(char* ptr, size_t size);
    // read() of any size; kept apart (never inlined: the compiler would put its
    // register saves on every byte), so a byte read ahead costs no more than its copy.
    [[gnu::noinline]] ssize_t read_any(char* ptr, size_t size);
    // The next bytes for read_any, read ahead or from the socket, before account().
    ssize_t read_raw(char* ptr, size_t size);
    // A read of `asked` bytes that gave `n` (or failed) left the socket empty:
    // a stream socket gives less than asked only when it holds no more.
    void note_drained(ssize_t n, size_t asked) { drained_ = n < 0 ? errno != EINTR : static_cast<size_t>(n) < asked; }
    // The length of the body a final head announces, which the library
    // writes right after it; 0 for none.
    static uint64_t announced_body(std::string_view head);
    // Whether a final head announces a chunked body without a content encoding.
    static bool frames_plain_chunks(std::string_view head);
    // Sends the held head and what it may of `ptr`; the bytes of `ptr` sent.
    ssize_t send_after_head(const char* ptr, size_t size);
    // A send that found the client's socket full: when `ptr` is the whole rest
    // of the announced body, it (after `head`, the head's unsent rest) is kept
    // for the loop to send (true).
    bool keep_unsent(std::string_view head, const char* ptr, size_t size);

    // An address of the connection's, asked of the socket on first use.
    struct Address {
        bool known = false;
        std::string ip;
        int port = 0;

        // `ask` is getpeername or getsockname.
        void fill(socket_t sock, int (*ask)(int, sockaddr*, socklen_t*), std::string& ip_out, int& port_out);
        void set(const sockaddr_storage& addr);
    };

    socket_t sock_;
    const ConnectionControl& control_;
    // What the connection holds ahead: its read-ahead buffer, body blocks and
    // an answer kept, and room taken for a block to come; its part past
    // kFreeAhead is on the account.
    AheadAccount::Share share_;
    uint64_t ahead_ = 0;
    size_t buffer_counted_ = 0;  // of buffer_'s capacity, in ahead_
    size_t unsent_counted_ = 0;  // of unsent_'s
    uint64_t room_ = 0;          // taken by make_room for the next block
    bool held_back_ = false;     // see held_back
    mutable Address remote_;
    mutable Address local_;
    std::chrono::microseconds read_timeout_;
    std::chrono::microseconds write_timeout_;

    std::string buffer_;  // read ahead; buffer_[pos_..] is not yet read by the library
    size_t pos_ = 0;
    size_t searched_ = 0;  // bytes after pos_ searched for the end of a head
    size_t head_length_ = 0;
    bool input_ended_ = false;                          // the library sees the end of input after the read-ahead
    bool peer_closed_ = false;                          // a read returned the end of input
    bool drained_ = true;                               // see input_drained
    const std::atomic<uint64_t>* input_tag_ = nullptr;  // see watch_input
    uint64_t input_unchanged_ = 0;
    bool http11_ = false;          // the current request line names HTTP/1.1
    mutable bool probed_ = false;  // client_gone sent its interim answer for this request

    // The body of announced length past the buffer's share of it, oldest first.
    std::deque<std::string> spill_;
    size_t spill_pos_ = 0;  // of spill_.front(), read by the library
    uint64_t spilled_ = 0;  // bytes in spill_ from spill_pos_ on
    bool body_accepted_ = false;
    bool continue_sent_ = false;

    RequestFraming ahead_framing_;     // of the head found ahead
    utils::ChunkedBody ahead_chunks_;  // its chunked body, as far as it was read ahead
    uint64_t ahead_chunks_fed_ = 0;    // body bytes fed to ahead_chunks_

    RequestFraming framing_;
    uint64_t body_limit_ = 0;
    size_t head_left_ = 0;  // head bytes the library has not read yet
    uint64_t body_read_ = 0;
    uint64_t written_ = 0;
    bool answered_ = false;           // the final head of the current request's answer went out
    bool hold_chunked_head_ = false;  // see hold_stream_head
    bool frames_chunks_ = false;      // the final head went out chunked, unencoded: see write_chunk
    bool unframes_chunks_ = false;    // the library's chunked answer goes out plain: see write_unframed
    bool write_failed_ = false;       // a write_chunk failed: the answer's writes fail
    std::string chunk_;               // write_chunk's framed chunk, its storage kept
    std::string held_head_;           // a final head kept to go out with its body
    size_t held_sent_ = 0;            // of held_head_
    uint64_t body_left_ = 0;          // of the body the final head announced, not yet sent
    std::string unsent_;              // see has_unsent
    size_t unsent_pos_ = 0;           // of unsent_
    uint64_t unsent_sent_ = 0;        // see unsent_sent
    // See offer_file: the file offered, its byte of the next body byte as
    // body_left_ stood then; once kept, its byte to send next and how many are left.
    std::shared_ptr<const utils::UniqueFd> offered_file_;
    std::shared_ptr<const utils::UniqueFd> rest_file_;  // set once kept: the answer's later writes are dropped
    uint64_t offered_at_ = 0;
    uint64_t offered_left_ = 0;
    uint64_t rest_at_ = 0;
    uint64_t rest_left_ = 0;
    // Reads the next piece of the file's rest into unsent_; false when the file ended short.
    bool refill_from_file();
    utils::ChunkedBody chunks_;
    // The framing of an answer whose chunks go out without it, as the library writes it; made anew for each.
    utils::ChunkedBody unchunked_{utils::ChunkedBody::Lines::Lenient};
    std::unique_ptr<DecodedBody> decoded_;  // see decode_body; null for a body the library takes as it came
    bool over_limit_ = false;
    RequestContext request_;  // see request_record

    ssize_t send_some(const char* ptr, size_t size);
    // The server aborts its connections: reads and writes fail.
    bool aborted() const;
    // The answer's head as sent when its connection closes after it (the
    // library says so, the request's body was not read, or the chunks are
    // left out): one "Connection: close" in place of the library's fields of
    // the connection, and no chunked field when the chunks are left out.
    // Written into `text`.
    void final_head(std::string_view head, std::string& text) const;
    static bool says_close(std::string_view head);
    // A write of the library's chunked body to a client that cannot read
    // chunks: only the chunks' data goes out, and the connection's end ends it.
    ssize_t write_unframed(const char* ptr, size_t size);
};

// One chunk of a streamed answer: framed by `probe` (the connection the
// answer goes on) where it can, else by `library`, the HTTP library's sink of
// the answer, as are empty writes, which the library reads as the body's end.
// A failed send is written to `library` too, so that it ends the answer as
// after a failed write of its own. `probe` may be null.
bool write_body_chunk(httplib::DataSink& library, ClientProbe* probe, const char* data, size_t length);

}  // namespace nimbo
