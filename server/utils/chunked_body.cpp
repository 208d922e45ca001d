#include "server/utils/chunked_body.h"

#include "server/utils/text.h"

namespace nimbo::utils {

namespace {

// Longest chunk-size or trailer line followed; a longer one breaks the body.
constexpr size_t kMaxChunkLine = 8192;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

size_t ChunkedBody::take_line_end(std::string_view bytes) {
    if (state_ == State::DataCr) {
        if (!bytes.starts_with("\r\n")) return 0;
        state_ = State::Size;
        return 2;
    }
    if (state_ != State::Size || line_length_ != 0) return 0;
    uint64_t size = 0;
    size_t digits = 0;
    for (int digit; digits < bytes.size() && digits < 16 && (digit = hex_digit_value(bytes[digits])) >= 0; ++digits)
        size = size * 16 + static_cast<uint64_t>(digit);
    if (digits == 0 || digits == 16) return 0;
    size_t taken = digits;
    if (bytes.substr(taken).starts_with("\r\n")) {
        taken += 2;
    } else if (lenient_ && bytes.substr(taken).starts_with('\n')) {
        taken += 1;
    } else {
        return 0;
    }
    chunk_left_ = size;
    end_size_line();
    return taken;
}

void ChunkedBody::take(char c) {
    if ((state_ == State::Size || state_ == State::Trailer) && ++line_length_ > kMaxChunkLine) {
        state_ = State::Broken;
        return;
    }
    switch (state_) {
    case State::Size:
        take_size(c);
        break;
    case State::SizeLineEnd:
        if (c != '\n' || !size_digits_) {
            state_ = State::Broken;
            return;
        }
        end_size_line();
        break;
    case State::DataCr:
        if (c == '\r')
            state_ = State::DataLf;
        else
            state_ = lenient_ && c == '\n' ? State::Size : State::Broken;
        break;
    case State::DataLf:
        if (c == '\n')
            state_ = State::Size;
        else if (!lenient_ || c != '\r')
            state_ = State::Broken;
        break;
    case State::Trailer:
        take_trailer(c);
        break;
    case State::Data:
    case State::Done:
    case State::Broken:
        break;
    }
}

void ChunkedBody::take_size(char c) {
    if (lenient_ && c == '\n') {
        if (!size_digits_) {
            state_ = State::Broken;
            return;
        }
        end_size_line();
        return;
    }
    if (!lenient_ && c == '\r') {
        state_ = State::SizeLineEnd;
        return;
    }
    if (in_extension_) return;  // extensions (and what precedes them) carry nothing we need
    const int digit = hex_digit_value(c);
    if (digit < 0) {
        // An extension, or the blanks before one; leniently anything after the size.
        // Without a size the line is refused at its end.
        const bool extension = lenient_ ? size_digits_ : c == ';' || (size_digits_ && is_space_or_tab(c));
        if (extension)
            in_extension_ = true;
        else
            state_ = State::Broken;
        return;
    }
    if (chunk_left_ > (UINT64_MAX >> 4)) {
        state_ = State::Broken;
        return;
    }
    chunk_left_ = chunk_left_ * 16 + static_cast<uint64_t>(digit);
    size_digits_ = true;
}

void ChunkedBody::take_trailer(char c) {
    if (c != '\n') {
        if (line_length_ == 1 && c == '\r') line_cr_ = true;
        return;
    }
    // A line of only CR LF (or, leniently, a bare LF) ends the body.
    const bool empty = (line_length_ == 2 && line_cr_) || (lenient_ && line_length_ == 1);
    state_ = empty ? State::Done : State::Trailer;
    line_length_ = 0;
    line_cr_ = false;
}

void ChunkedBody::end_size_line() {
    line_length_ = 0;
    size_digits_ = false;
    in_extension_ = false;
    line_cr_ = false;
    state_ = chunk_left_ == 0 ? State::Trailer : State::Data;
}

}  // namespace nimbo::utils
