#pragma once
// Follows an HTTP/1.1 chunked body ("size[;extension] CRLF data CRLF ... 0
// CRLF trailer lines CRLF") as its bytes pass by, in pieces of any size. The
// front follows its requests' bodies with it; the loopback client reads its
// children's replies with it.

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace nimbo::utils {

class ChunkedBody {
public:
    // What ends a line. Strict: CR LF only, what a server takes, so that a
    // proxy in front cannot frame a body otherwise. Lenient: also a bare LF,
    // and anything after a chunk size up to the line's end, as libcurl reads
    // a reply.
    enum class Lines { Strict, Lenient };

    explicit ChunkedBody(Lines lines = Lines::Strict) : lenient_(lines == Lines::Lenient) {}

    // Takes the next bytes; each run of payload goes to on_data(std::string_view),
    // a view into `bytes`, in order. Returns how many of the bytes belong to
    // the body: all of them, or fewer once it has ended or broken.
    template <typename OnData>
    size_t feed(std::string_view bytes, OnData&& on_data) {
        size_t i = 0;
        while (i < bytes.size() && state_ != State::Done && state_ != State::Broken) {
            if (state_ != State::Data) {
                if (const size_t taken = take_line_end(bytes.substr(i))) {
                    i += taken;
                    continue;
                }
                take(bytes[i++]);
                continue;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, bytes.size() - i));
            chunk_left_ -= n;
            payload_ += n;
            if (chunk_left_ == 0) state_ = State::DataCr;
            const std::string_view run = bytes.substr(i, n);
            i += n;
            on_data(run);
        }
        return i;
    }
    size_t feed(std::string_view bytes) {
        return feed(bytes, [](std::string_view) {});
    }

    uint64_t payload() const { return payload_; }
    // The last chunk and the trailer's blank line have passed.
    bool complete() const { return state_ == State::Done; }
    bool broken() const { return state_ == State::Broken; }

private:
    enum class State { Size, SizeLineEnd, Data, DataCr, DataLf, Trailer, Done, Broken };

    // The common framing whole in `bytes`, a size line of up to 15 digits
    // and its CR LF (or a lenient bare LF), or the CR LF after a chunk's data,
    // taken at once as take() takes it byte by byte; the bytes it took.
    size_t take_line_end(std::string_view bytes);
    void take(char c);
    void take_size(char c);
    void take_trailer(char c);
    void end_size_line();

    bool lenient_;
    State state_ = State::Size;
    uint64_t chunk_left_ = 0;
    uint64_t payload_ = 0;
    size_t line_length_ = 0;
    bool size_digits_ = false;
    bool in_extension_ = false;
    bool line_cr_ = false;  // the trailer line so far is one CR
};

}  // namespace nimbo::utils
