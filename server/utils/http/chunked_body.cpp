#include "server/utils/http/chunked_body.h"

#include "server/fast_paths.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

namespace {

// Longest chunk-size or trailer line followed; a longer one breaks the body.
constexpr size_t kMaxChunkLine = 8192;
// Longest trailer section, as long as the longest request head the front reads.
constexpr size_t kMaxTrailer = 64 * 1024;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

size_t ChunkedBody::take_line_end(std::string_view bytes) {
    if (!kFastPaths) return 0;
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

bool ChunkedBody::take(char c) {
    const bool trailer = state_ == State::Trailer;
    if ((state_ == State::Size || trailer) &&
        (++line_length_ > kMaxChunkLine || (trailer && ++trailer_length_ > kMaxTrailer))) {
        state_ = State::Broken;
        return false;
    }
    switch (state_) {
    case State::Size:
        take_size(c);
        break;
    case State::SizeLineEnd:
        if (c != '\n' || !size_digits_) {
            state_ = State::Broken;
            break;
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
        return take_trailer(c);
    case State::Data:
    case State::Done:
    case State::Broken:
        break;
    }
    return false;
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
    if (!lenient_ && (c == '\r' || c == '\n')) {
        // A bare LF, even in an extension, ends the line for some readers.
        state_ = c == '\r' ? State::SizeLineEnd : State::Broken;
        return;
    }
    if (in_extension_) return;  // extensions (and what precedes them) carry nothing we need
    const int digit = after_size_ ? -1 : hex_digit_value(c);
    if (digit < 0) {
        // Leniently anything after the size. Strictly blanks, then an
        // extension: "2f 5" is no size of 0x2f. Without a size the line is
        // refused at its end.
        if (lenient_ ? size_digits_ : c == ';') {
            in_extension_ = true;
        } else if (!lenient_ && size_digits_ && is_space_or_tab(c)) {
            after_size_ = true;
        } else {
            state_ = State::Broken;
        }
        return;
    }
    if (chunk_left_ > (UINT64_MAX >> 4)) {
        state_ = State::Broken;
        return;
    }
    chunk_left_ = chunk_left_ * 16 + static_cast<uint64_t>(digit);
    size_digits_ = true;
}

bool ChunkedBody::take_trailer(char c) {
    if (line_length_ == 1) field_line_ = c != '\r' && c != '\n';
    if (!lenient_) return take_strict_field(c);
    if (c != '\n') {
        if (line_length_ == 1 && c == '\r') line_cr_ = true;
        return field_line_;
    }
    // A line of only CR LF, or a bare LF, ends the body.
    const bool empty = (line_length_ == 2 && line_cr_) || line_length_ == 1;
    end_trailer_line(empty ? State::Done : State::Trailer);
    return field_line_;
}

bool ChunkedBody::take_strict_field(char c) {
    if (!field_line_) {
        // The blank line that ends the body: CR LF, nothing else.
        if (line_length_ > 1) end_trailer_line(c == '\n' ? State::Done : State::Broken);
        return false;
    }
    if (line_cr_) {
        end_trailer_line(c == '\n' && colon_ ? State::Trailer : State::Broken);
    } else if (c == '\r') {
        line_cr_ = true;
    } else if (c == '\n' || (!colon_ && is_space_or_tab(c)) || (c == ':' && line_length_ == 1)) {
        state_ = State::Broken;
    } else if (c == ':') {
        colon_ = true;
    }
    return true;
}

void ChunkedBody::end_trailer_line(State next) {
    state_ = next;
    line_length_ = 0;
    line_cr_ = false;
    colon_ = false;
}

void ChunkedBody::end_size_line() {
    line_length_ = 0;
    size_digits_ = false;
    after_size_ = false;
    in_extension_ = false;
    line_cr_ = false;
    state_ = chunk_left_ == 0 ? State::Trailer : State::Data;
}

}  // namespace nimbo::utils
