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
    // proxy in front cannot frame a body otherwise; after a size only blanks
    // and an extension (";..."), and trailer lines are fields. Lenient: also
    // a bare LF, anything after a chunk size up to the line's end and any
    // trailer line, as libcurl reads a reply.
    enum class Lines { Strict, Lenient };

    explicit ChunkedBody(Lines lines = Lines::Strict) : lenient_(lines == Lines::Lenient) {}

    // Takes the next bytes; each run of payload goes to on_data(std::string_view),
    // a view into `bytes`, in order, and each byte of a trailer field line
    // (what a reader that keeps no trailer leaves out) to on_trailer, the same
    // way. Returns how many of the bytes belong to the body: all of them, or
    // fewer once it has ended or broken.
    template <typename OnData, typename OnTrailer>
    size_t feed(std::string_view bytes, OnData&& on_data, OnTrailer&& on_trailer) {
        size_t i = 0;
        while (i < bytes.size() && state_ != State::Done && state_ != State::Broken) {
            if (state_ != State::Data) {
                if (const size_t taken = take_line_end(bytes.substr(i))) {
                    i += taken;
                    continue;
                }
                if (take(bytes[i])) on_trailer(bytes.substr(i, 1));
                ++i;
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
    template <typename OnData>
    size_t feed(std::string_view bytes, OnData&& on_data) {
        return feed(bytes, on_data, [](std::string_view) {});
    }
    size_t feed(std::string_view bytes) {
        return feed(bytes, [](std::string_view) {});
    }

    uint64_t payload() const { return payload_; }
    // The payload so far and what is still to come of the chunk being read,
    // whose size line may not have ended yet (its digits so far then, which
    // only grow); saturates at the largest value. A body is known to pass a
    // limit from its size line on, before its data.
    uint64_t announced() const { return chunk_left_ > UINT64_MAX - payload_ ? UINT64_MAX : payload_ + chunk_left_; }
    // The last chunk and the trailer's blank line have passed.
    bool complete() const { return state_ == State::Done; }
    bool broken() const { return state_ == State::Broken; }

private:
    enum class State { Size, SizeLineEnd, Data, DataCr, DataLf, Trailer, Done, Broken };

    // The common framing whole in `bytes`, a size line of up to 15 digits
    // and its CR LF (or a lenient bare LF), or the CR LF after a chunk's data,
    // taken at once as take() takes it byte by byte; the bytes it took.
    size_t take_line_end(std::string_view bytes);
    // Takes one byte of the framing; true when it is one of a trailer field line.
    bool take(char c);
    void take_size(char c);
    bool take_trailer(char c);
    // A strict trailer field line, "name: value" CR LF, as RFC 9112 gives it:
    // no blank in or before the name, which is not empty.
    bool take_strict_field(char c);
    void end_size_line();
    void end_trailer_line(State next);

    bool lenient_;
    State state_ = State::Size;
    uint64_t chunk_left_ = 0;
    uint64_t payload_ = 0;
    size_t line_length_ = 0;
    size_t trailer_length_ = 0;  // of the trailer section so far
    bool size_digits_ = false;
    bool after_size_ = false;  // strict: blanks came after the size, which only an extension may follow
    bool in_extension_ = false;
    bool line_cr_ = false;     // the trailer line's last byte so far is a CR
    bool field_line_ = false;  // the trailer line is a field, not the blank line that ends the body
    bool colon_ = false;       // the trailer field line's name has ended
};

}  // namespace nimbo::utils
