#pragma once
// One accepted connection's bytes as the HTTP library reads and writes them.
// One read-ahead buffer lives as long as the connection, so pipelined
// requests are all answered, in order. Each request head is read ahead under
// a deadline before the library parses it, each body is followed to its end,
// and every wait gives way when the server stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "server/core/request_framing.h"

namespace nimbo {

// What a stopping server asks of its open connections; shared by the server
// and the streams of its connections.
struct ConnectionControl {
    using Clock = std::chrono::steady_clock;

    // Set: connections waiting for a request, or for the rest of its head, end now.
    std::atomic<bool> ending{false};
    // Reads and writes fail from this time on (steady clock ticks); the far
    // future while the server serves.
    std::atomic<Clock::rep> abort_at{Clock::time_point::max().time_since_epoch().count()};
};

class ConnectionStream final : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    enum class Head { Complete, TooLarge, Closed, TimedOut, Stopped };

    // The time-outs bound each single read or write wait.
    ConnectionStream(socket_t sock, const ConnectionControl& control, std::chrono::microseconds read_timeout,
                     std::chrono::microseconds write_timeout);

    bool is_readable() const override;
    // False once the peer reset the connection or the server aborts it; a
    // peer that only closed its sending side still gets its answer.
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

    // The peer closed its sending side after everything read so far. A peer
    // that went for good looks the same until something is written to it,
    // which it answers with a reset that is_writable then reports.
    bool input_closed() const;

    // Before any byte of the answer: whether the client has gone, asked
    // without waiting. A client whose input closed may only have stopped
    // sending (it still gets its answer), so it is asked once with an interim
    // "100 Continue", which every HTTP/1.1 client skips and a peer that is
    // gone answers with a reset. An HTTP/1.0 client cannot be asked and
    // counts as present.
    bool client_gone() const;

    // Makes `stream` the connection the calling thread answers on, for the
    // scope's life.
    class Serving {
    public:
        explicit Serving(const ConnectionStream& stream);
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        const ConnectionStream* outer_;
    };
    // The connection the calling thread answers a request on, or null.
    static const ConnectionStream* serving();

    // Waits for the first byte of the next request; bytes already read
    // ahead count. Stopped when the server is ending.
    Wait wait_for_request(Clock::time_point deadline) const;
    // Reads ahead until a complete request head of at most max_bytes is
    // buffered, the deadline passes, the peer closes or the server ends.
    // Empty lines before the request line are dropped.
    Head read_head(Clock::time_point deadline, size_t max_bytes);
    // The head found by the last successful read_head.
    std::string_view head() const;

    // Starts following the request whose head was read ahead. After a
    // TooLarge head the library sees the bytes read ahead and then the end
    // of input. A chunked body that outgrows body_limit fails its read.
    void begin_message(const RequestFraming& framing, uint64_t body_limit);
    // The head and body of the current request were read to their end.
    bool message_complete() const;
    bool body_over_limit() const { return over_limit_; }
    uint64_t body_bytes() const { return body_read_; }
    uint64_t bytes_written() const { return written_; }
    // Drops the finished request's bytes; a buffer grown large shrinks back.
    void end_message();

private:
    Wait wait(short events, Clock::time_point deadline, bool idle) const;
    // How much of `wanted` still belongs to the current request.
    size_t allowance(size_t wanted) const;
    // Counts bytes handed to the library; false once a chunked body is over
    // the limit or cannot be followed.
    bool account(const char* data, size_t n);
    // One recv into the read-ahead buffer; its result.
    ssize_t fill();
    ssize_t receive(char* ptr, size_t size);

    socket_t sock_;
    const ConnectionControl& control_;
    std::chrono::microseconds read_timeout_;
    std::chrono::microseconds write_timeout_;

    std::string buffer_;  // read ahead; buffer_[pos_..] is not yet read by the library
    size_t pos_ = 0;
    size_t searched_ = 0;  // bytes after pos_ searched for the end of a head
    size_t head_length_ = 0;
    bool input_ended_ = false;
    bool http11_ = false;          // the current request line names HTTP/1.1
    mutable bool probed_ = false;  // client_gone sent its interim answer for this request

    RequestFraming framing_;
    uint64_t body_limit_ = 0;
    size_t head_left_ = 0;  // head bytes the library has not read yet
    uint64_t body_read_ = 0;
    uint64_t written_ = 0;
    ChunkedBodyMeter chunks_;
    bool over_limit_ = false;
};

}  // namespace nimbo
