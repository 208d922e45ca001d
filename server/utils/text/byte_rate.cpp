/*
 * Reads the trimmed text from left to right: whole digits, an optional fraction, then an optional
 * unit letter and b. Both digit runs go through read_digits, which moves one shared position. The
 * sum is made in 128 bits, so a rate too large for the result becomes -1 instead of wrapping.
 */
#include "server/utils/text/byte_rate.h"

#include <limits>

namespace nimbo::utils {
namespace {

// Succeeds with a count of 0 when no digit is there, so callers check the count too; false means
// the value would not fit.
bool read_digits(const std::string& s, size_t& pos, int64_t& value, size_t& count) {
    value = 0;
    count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        int digit = s[pos] - '0';
        // Tested before multiplying, since signed overflow is undefined.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++pos;
        ++count;
    }
    return true;
}

}  // namespace

int64_t parse_byte_rate(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return 0;
    size_t last = text.find_last_not_of(blanks);
    const std::string s = text.substr(first, last - first + 1);

    size_t pos = 0;
    int64_t whole = 0;
    size_t whole_digits = 0;
    if (!read_digits(s, pos, whole, whole_digits) || whole_digits == 0) return -1;

    std::string fraction;
    bool has_fraction = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t ignored = 0;
        size_t count = 0;
        if (!read_digits(s, pos, ignored, count) || count == 0) return -1;
        // Kept as text because leading zeros count: "05" is 5 of 100.
        fraction = s.substr(start, count);
        has_fraction = true;
    }

    std::string unit = s.substr(pos);
    if (!unit.empty() && (unit.back() == 'b' || unit.back() == 'B')) unit.pop_back();
    if (unit.size() > 1) return -1;

    int64_t multiplier = 1;
    // Fraction digits used per unit: enough that those cut off are worth less than one byte
    // together, as 10^4 exceeds 1024.
    size_t kept = 0;
    if (unit.empty()) {
        // Bytes cannot be split: "1.5" and "1.5b" give -1, while "1.5K" gives 1536.
        if (has_fraction) return -1;
    } else {
        switch (unit[0]) {
        case 'k':
        case 'K':
            multiplier = int64_t(1) << 10;
            kept = 4;
            break;
        case 'm':
        case 'M':
            multiplier = int64_t(1) << 20;
            kept = 7;
            break;
        case 'g':
        case 'G':
            multiplier = int64_t(1) << 30;
            kept = 10;
            break;
        case 't':
        case 'T':
            multiplier = int64_t(1) << 40;
            kept = 13;
            break;
        case 'p':
        case 'P':
            multiplier = int64_t(1) << 50;
            kept = 16;
            break;
        default:
            return -1;
        }
    }

    __int128 fraction_bytes = 0;
    if (has_fraction) {
        if (fraction.size() > kept) fraction.resize(kept);
        __int128 f = 0, scale = 1;
        for (char c : fraction) {
            f = f * 10 + (c - '0');
            scale *= 10;
        }
        // Exact in 128 bits: at most 2^50 * 10^16.
        fraction_bytes = static_cast<__int128>(multiplier) * f / scale;
    }
    // The product stays below 2^113, as whole is below 2^63 and the multiplier at most 2^50.
    __int128 total = static_cast<__int128>(whole) * multiplier + fraction_bytes;
    if (total > std::numeric_limits<int64_t>::max()) return -1;
    return static_cast<int64_t>(total);
}

}  // namespace nimbo::utils
