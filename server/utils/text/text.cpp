/*
 * Compares, trims and formats text byte by byte, without a locale. nearest_word turns the text's
 * length into a bound for edit_distance_within, which fills only a band of the table that
 * edit_distance fills whole. append_fixed_2 takes a double apart into its bits and rounds in
 * integers, leaving infinity, NaN and very large values to std::to_chars.
 */
#include "server/utils/text/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <utility>

namespace nimbo::utils {

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

std::string trim(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

size_t edit_distance_within(std::string_view a, std::string_view b, size_t bound) {
    // The distance is the same both ways, so the swap changes no result and keeps the unsigned
    // subtraction below from wrapping.
    if (a.size() > b.size()) std::swap(a, b);
    const size_t over = bound + 1;
    if (b.size() - a.size() > bound) return over;
    // One row of the table over b, kept at `over` outside the band of cells
    // within `bound` of the diagonal: no way through them stays within it.
    std::vector<size_t> row(b.size() + 1, over);
    for (size_t j = 0; j <= std::min(b.size(), bound); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // With a bound of 2, row 5 covers columns 3 to 7, cut at the end of b.
        const size_t first = i > bound ? i - bound : 1;
        const size_t last = std::min(b.size(), i + bound);
        size_t diagonal = row[first - 1];
        size_t left = first == 1 && i <= bound ? i : over;
        row[first - 1] = left;
        size_t least = left;
        for (size_t j = first; j <= last; ++j) {
            const size_t above = row[j];
            // The column a row gains on its right still holds the initial over, and the cap keeps
            // every cell from growing past that.
            left = std::min({above + 1, left + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), over});
            row[j] = left;
            diagonal = above;
            least = std::min(least, left);
        }
        // A row's least value never falls in the rows below it.
        if (least == over) return over;
    }
    return row[b.size()];
}

std::string nearest_word(std::string_view text, const std::vector<std::string>& candidates) {
    const size_t bound = std::max<size_t>(2, text.size() / 3);
    const std::string* best = nullptr;
    // Starts at the value that means too far, so such a candidate fails the strict comparison, as
    // does a later equal one.
    size_t best_distance = bound + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance_within(text, candidate, bound);
        if (distance < best_distance) {
            best = &candidate;
            best_distance = distance;
        }
    }
    return best ? *best : "";
}

void append_fixed_2(std::string& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>(bits >> 52 & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    // Normal numbers have a leading one bit that is not stored; subnormals have none and share the
    // exponent of field value 1.
    if (biased != 0) mantissa |= std::uint64_t{1} << 52;
    // value = mantissa * 2^exponent, and 100 * mantissa < 2^60.
    const int exponent = (biased == 0 ? 1 : biased) - 1075;
    std::uint64_t hundredths = 0;
    if (exponent < 0) {
        const std::uint64_t scaled = mantissa * 100;
        // From a shift of 64 on, the value is under a sixteenth of a hundredth and rounds to 0;
        // shifting by that much would be undefined.
        if (exponent > -64) {
            const int shift = -exponent;
            hundredths = scaled >> shift;
            const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
            const std::uint64_t half = std::uint64_t{1} << (shift - 1);
            // 0.125 is 12.5 hundredths and stays at 12, while 0.375 is 37.5 and goes up to 38.
            if (rest > half || (rest == half && (hundredths & 1) != 0)) ++hundredths;
        }
    } else if (biased == 0x7FF || exponent > 4) {
        // Infinity, NaN and integers from 2^57 on (100 times them may not fit): the library's own.
        char text[512];
        // The largest double has 309 digits before the point, so the buffer is long enough.
        const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
        if (error == std::errc()) out.append(text, end);
        return;
    } else {
        // The exponent is 0 to 4 here, so the integer is below 2^57 and 100 times it still fits 64
        // bits.
        hundredths = (mantissa << exponent) * 100;
    }
    char text[32];
    char* end = text;
    // Taken from the sign bit, as -0.0 does not compare below zero yet is written "-0.00".
    if (bits >> 63) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, hundredths / 100).ptr;
    const auto fraction = static_cast<char>(hundredths % 100);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    out.append(text, end);
}

}  // namespace nimbo::utils
