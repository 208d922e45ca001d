/*
 * Checks and repairs UTF-8, and encodes single code points. utf8_sequence_length holds the rules
 * on which bytes form a character; the test, the repair and the piecewise repair walk a text by
 * the lengths it returns and take 0 as a bad byte. Utf8Pieces carries an unfinished character from
 * one feed to the next in held_, so pieces must be fed in order and finish called after the last
 * one, or the held bytes are lost.
 */
#include "server/utils/text/utf8.h"

namespace nimbo::utils {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    // Leads 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // With a smaller second byte the character would fit in two bytes: E0 80 80 is an overlong
        // U+0000. The 0x90 limit after 0xF0 does the same for three bytes.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        // F4 8F BF BF is U+10FFFF; a second byte of 0x90 would go past it.
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // Must come before the reads below, which would run past the end of a cut sequence.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            out += kReplacement;
            // Steps over one byte only, so that a good character right after it is kept: E2 28
            // gives U+FFFD and then "(".
            ++at;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

namespace {

// Whether the bytes, fewer than a whole sequence, start one that more bytes could complete.
bool is_cut_sequence(std::string_view tail) {
    if (tail.empty() || tail.size() > 3) return false;
    // Completed with the smallest continuation bytes its lead allows.
    std::string completed(tail);
    const auto lead = static_cast<unsigned char>(tail[0]);
    // The filler must suit the lead: E0 followed by 80 would be overlong, and a real cut after E0
    // would go unnoticed.
    const char second = lead == 0xe0 ? '\xA0' : lead == 0xf0 ? '\x90' : '\x80';
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    if (length <= tail.size()) return false;
    while (completed.size() < length) completed += completed.size() == 1 ? second : '\x80';
    return utf8_sequence_length(completed, 0) == length;
}

// The length of the well-formed start of `text`.
std::size_t well_formed_prefix(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) break;
        at += length;
    }
    return at;
}

}  // namespace

std::string_view Utf8Pieces::feed(std::string_view piece, std::string& out) {
    std::string_view text = piece;
    if (!held_.empty()) {
        // The held start goes in front of the new piece, in out, so piece must not itself be a
        // view of out.
        out.assign(held_).append(piece);
        held_.clear();
        text = out;
    }
    if (well_formed_prefix(text) == text.size()) return text;
    // Only the last bytes can start a character the next piece completes.
    std::size_t end = text.size();
    for (std::size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut) {
        if (is_cut_sequence(text.substr(text.size() - cut))) {
            end = text.size() - cut;
            break;
        }
    }
    // text may be a view of out, so the held bytes are copied before out is overwritten.
    held_.assign(text.substr(end));
    out = valid_utf8(text.substr(0, end));
    return out;
}

std::string Utf8Pieces::finish() {
    std::string rest;
    for (std::size_t i = 0; i < held_.size(); ++i) rest += kReplacement;
    held_.clear();
    return rest;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC gives E2, 82 and AC: its top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace nimbo::utils
