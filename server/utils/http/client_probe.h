#pragma once
// What the connection a request arrived on tells of its client, asked
// without waiting, and the hand-off of that connection to the request's route.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo {

// What the connection the calling thread answers on tells of its client,
// asked without waiting. The front makes its connection the thread's probe
// while a request is served on it.
class ClientProbe {
public:
    // The client closed its sending side after everything read so far: it may
    // only have stopped sending, or have gone for good.
    virtual bool input_closed() const = 0;
    // Before any byte of the answer: whether the client has gone.
    virtual bool client_gone() const = 0;
    // Whether an earlier client_gone found the client gone, asking it nothing
    // now: its probe would put an interim answer before a client's reply.
    virtual bool found_gone() const = 0;
    // The connection's socket: it shows a hang-up (POLLRDHUP) whenever
    // client_gone says yes.
    virtual int hangup_fd() const = 0;
    // A streamed answer's head waits for the answer's first bytes and goes
    // out in one send with them, unless send_held_head sends it first: a
    // relay calls that once its request is on its way to the child, so the
    // client's head costs the child's first token nothing.
    virtual void hold_stream_head() = 0;
    virtual void send_held_head() = 0;
    // How write_chunk went.
    enum class ChunkWrite {
        Sent,       // the chunk, framed, went out (with a held head before it)
        Failed,     // the send failed, and so does every write after it in this answer
        NotFramed,  // the answer's head is no plain chunked one: the library frames the chunk
    };
    // One non-empty chunk of the current answer's chunked body, framed as the
    // HTTP library frames it ("<hex size>\r\n<bytes>\r\n") and sent the way
    // the library's own write would be, without the library's copies.
    virtual ChunkWrite write_chunk(const char* data, size_t length) = 0;
    // The current request's body of announced length, when the connection
    // read all of it ahead and the HTTP library has read none of it yet: its
    // bytes, valid until the connection is read again, and the body counts as
    // read, so the library's reader (its look-ups of the head, its copies) is
    // spared. False, with nothing read, for any other body.
    virtual bool take_body(const char*& data, size_t& length) = 0;

    // A body of announced length whose bytes from the next write on are
    // those of `file` from `at`: a connection may keep the rest to send from
    // the file itself once its client stops taking the answer, and then drops
    // the answer's later writes, which need not read the file
    // (file_rest_kept).
    virtual void offer_file(std::shared_ptr<const utils::UniqueFd> file, uint64_t at) = 0;
    virtual bool file_rest_kept() const = 0;
    // Makes `probe` the calling thread's for the scope's life.
    class Serving {
    public:
        explicit Serving(ClientProbe& probe);
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        ClientProbe* outer_;
    };
    // The calling thread's probe; null for a request that came through no
    // connection. Read where the route framework takes the request from the
    // HTTP library, which hands the request's call record down, and by the
    // body's reader, which runs inside the library's content reader before
    // that record is made.
    static ClientProbe* serving();

protected:
    ~ClientProbe() = default;
};

}  // namespace nimbo
