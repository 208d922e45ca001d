#pragma once
// Lower-casing, trimming and near-word matching of ASCII text, and numbers
// written into a text, the one copy every folder uses.
// Bytes outside A-Z (UTF-8 included) pass unchanged; for prefixes and suffixes
// use std::string's starts_with and ends_with.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/fast_paths.h"

namespace nimbo::utils {

// The byte with A-Z turned into a-z; every other byte as it is.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight bytes at a time, for scans of every byte of a line: the high bit of
// each byte of `word` below `n` (1 to 0x80). The lowest one marked is the
// first such byte in memory order; a byte after it may be marked as well.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    return (word - n * kOnes) & ~word & 0x80 * kOnes;
}

// Eight bytes at a time: nonzero when a byte of `word` is not printable ASCII
// (below a space, DEL, or with its high bit set), which a log line escapes.
constexpr std::uint64_t bytes_not_printable(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    return (word & 0x80 * kOnes) | bytes_below(word, 0x20) | bytes_below(word ^ 0x7F * kOnes, 1);
}

#if NIMBO_SSE2
// The same sixteen bytes at a time: 0xFF in each byte that is not printable ASCII, else 0.
inline __m128i bytes_not_printable(__m128i bytes) {
    // One added, DEL and the high bytes are negative: a signed compare finds them with the controls.
    return _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(1)), _mm_set1_epi8(0x21));
}
#endif

// The text with A-Z turned into a-z.
std::string to_lower(std::string_view text);

// True when `text` equals `lower` (already lower-case) with A-Z in `text`
// read as a-z: a header name or token compared without a copy.
constexpr bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (lower_ascii(text[i]) != lower[i]) return false;
    }
    return true;
}

// The text without leading and trailing bytes of `blanks`; "" when nothing else is left.
std::string trim(std::string_view text, std::string_view blanks = " \t\r\n");

// The number of single-byte insertions, deletions and replacements that turn
// `a` into `b` (Levenshtein distance).
size_t edit_distance(std::string_view a, std::string_view b);

// edit_distance(a, b) when it is at most `bound`, else bound + 1, in time of
// the shorter text's length times the bound: texts whose lengths differ by
// more than the bound are ruled out at once, and the count stops once every
// way on has passed the bound.
size_t edit_distance_within(std::string_view a, std::string_view b, size_t bound);

// The candidate nearest to `text` by edit distance (the first of equals), or
// "" when even that one differs in more than a third of `text`'s bytes (and
// more than two): a misspelling, not another word. Each candidate costs at
// most its length times that bound, whatever the length of `text`.
std::string nearest_word(std::string_view text, const std::vector<std::string>& candidates);

// Appends the value with two decimals, byte for byte as std::to_chars(...,
// std::chars_format::fixed, 2) writes it: rounded from its exact binary value,
// a tie to the even hundredth, with the sign of a negative value that rounds
// to zero ("-0.00"), and "inf", "-nan" and the like as it writes them.
void append_fixed_2(std::string& out, double value);

// The value of one hexadecimal digit, either case, or -1. Plain comparisons:
// std::isxdigit is a library call per byte on the paths that read every byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

}  // namespace nimbo::utils
