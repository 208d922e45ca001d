#pragma once
// One walk over a JSON text, for readers that want a few of its members and
// no JSON values built: a reader derives from JsonWalk, calls object() and
// array() with what to do with each member or element, decodes the strings
// it keeps and skips the rest without decoding it. The walk accepts and
// refuses exactly what nlohmann's parser does: the UTF-8 ranges, lone
// surrogate escapes, numbers beyond a double's range, a byte order mark only
// as the first bytes, a NUL byte after the value taken for the end. The same
// walk builds a whole object (build_json_object) at about a third of the parser's
// cost: its lexer copies each byte of a token twice. Beside it, the compact
// form's readings (compact_object, compact_value_end) take JSON written
// without white space in one pass, for fast paths that leave any other text
// to the walk.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/fast_paths.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

// The first byte from p that a JSON string's text does not hold as itself
// (a quote, a backslash, a control byte or a byte from 0x80), else end:
// sixteen bytes a step where the machine has SSE2, else eight.
inline const char* plain_string_end(const char* p, const char* end) {
#if NIMBO_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare: bytes from 0x80 on count as below the space too.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    for (; end - p >= 8; p += 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        // Each test marks the first byte it finds exactly, and that is where the run ends.
        const std::uint64_t stop = bytes_below(v, 0x20) | bytes_below(v ^ (kOnes * '"'), 1) |
                                   bytes_below(v ^ (kOnes * '\\'), 1) | (v & 0x80 * kOnes);
        if (stop != 0) return p + std::countr_zero(stop) / 8;
    }
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x80 && *p != '"' &&
           *p != '\\')
        ++p;
    return p;
}

// Past the digits from p, eight at a time while eight are left.
inline const char* json_digits_end(const char* p, const char* end) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Many numbers end after a digit or two: a byte that is none goes first.
    if (p == end || !digit(*p)) return p;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        // A digit turns into 0-9; the first byte that does not, and no byte
        // before it, is marked by a sum that reaches 0x80 or a high bit.
        const std::uint64_t x = v ^ (kOnes * '0');
        const std::uint64_t stop = ((x + kOnes * 0x76) | x) & (kOnes * 0x80);
        if (stop != 0) return p + std::countr_zero(stop) / 8;
        p += 8;
    }
    while (p < end && digit(*p)) ++p;
    return p;
}

// A number's text as scan_json_number found it; `end` is null where the
// grammar refuses it. Small enough to come back in two registers.
struct JsonNumberText {
    const char* end = nullptr;
    // Only an exponent or 309 digits before any fraction reach beyond a double's range.
    bool may_be_beyond_double = false;
};

// The number at p as the JSON grammar reads it.
inline JsonNumberText scan_json_number(const char* p, const char* end) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    JsonNumberText number;
    if (p != end && *p == '-') ++p;
    if (p == end) return number;
    const char* integer = p;
    if (*p == '0') {
        ++p;
    } else if (digit(*p)) {
        p = json_digits_end(p + 1, end);
    } else {
        return number;
    }
    number.may_be_beyond_double = p - integer >= 309;
    if (p != end && *p == '.') {
        if (++p == end || !digit(*p)) return number;
        p = json_digits_end(p, end);
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        number.may_be_beyond_double = true;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !digit(*p)) return number;
        p = json_digits_end(p, end);
    }
    number.end = p;
    return number;
}

// The end of the number at p where the walk takes it without reading its
// value, as it skips it: the grammar's, with no exponent and fewer than 309
// digits before any fraction. Null for any other text, which the walk
// refuses or must read to know a double holds it.
inline const char* plain_number_end(const char* p, const char* end) {
    const JsonNumberText number = scan_json_number(p, end);
    return number.may_be_beyond_double ? nullptr : number.end;
}

// The compact form: JSON as programs write it, with no white space between
// its tokens and every member named in plain bytes. The two readings below
// take it in one pass over the bytes, for fast paths beside JsonWalk; each
// gives null for any text not in that form, and for one the walk refuses,
// for the walk to read it whole.

// The object at p in the compact form, each member's value read by
// `value`(name, its first byte), which gives the end of it, else null: the
// end of the object, else null.
template <class Value>
const char* compact_object(const char* p, const char* end, Value&& value) {
    if (p == end || *p != '{') return nullptr;
    if (++p != end && *p == '}') return p + 1;
    for (;;) {
        if (p == end || *p != '"') return nullptr;
        const char* name = ++p;
        p = plain_string_end(p, end);
        // A value's first byte follows the colon.
        if (end - p < 3 || p[0] != '"' || p[1] != ':') return nullptr;
        p = value(std::string_view(name, static_cast<std::size_t>(p - name)), p + 2);
        if (!p || p == end) return nullptr;
        if (*p == '}') return p + 1;
        if (*p++ != ',') return nullptr;
    }
}

namespace compact_detail {
// compact_value_end's reading of what is not a plain string or a number:
// containers, literals and strings that hold escapes or bytes from 0x80.
const char* other_value_end(const char* p, const char* end, int depth);
}  // namespace compact_detail

// The end of the value at p in the compact form, as the walk skips it: its
// strings in any form the walk takes, numbers as plain_number_end takes
// them, containers nested no deeper than `depth`. Most values are plain
// strings and numbers, read here; the rest are read out of line.
inline const char* compact_value_end(const char* p, const char* end, int depth = 16) {
    if (p == end) return nullptr;
    if (*p == '"') {
        const char* stop = plain_string_end(p + 1, end);
        if (stop != end && *stop == '"') return stop + 1;
    } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
        return plain_number_end(p, end);
    }
    return compact_detail::other_value_end(p, end, depth);
}

class JsonWalk {
public:
    explicit JsonWalk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

protected:
    // Past a leading byte order mark and white space; false when the mark is broken.
    bool begin_document();
    // True when only white space, or a NUL byte and anything, follows.
    bool end_of_document();

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    // The next byte, or NUL at the end.
    char next() const { return p_ < end_ ? *p_ : '\0'; }
    void white_space() {
        // Most texts between tokens are empty: one comparison passes any byte above the space.
        if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') skip_white_space();
    }

    // p_ at "{"; member(name) reads the value, white space skipped before it.
    template <class Member>
    bool object(Member&& member);
    // p_ at "["; element() reads one element, white space skipped before it.
    template <class Element>
    bool array(Element&& element);
    // p_ past a string's opening quote; on return past its closing one. With
    // `out`, the decoded text is appended to it.
    bool string(std::string* out);
    // string() for a string kept whole: its text, a view of the walked text
    // where it holds no escape, else decoded into `decoded`.
    bool string_text(std::string_view& text, std::string& decoded);
    // p_ at a member's opening quote: its name (string_text's), and p_ at its
    // value, past the colon and the white space around it.
    bool member_name(std::string_view& name);
    // p_ at a number's first byte; with `value`, the number as a double. A
    // number the parser would read as infinite is refused; one too small for a
    // double reads as 0, as the parser's does.
    bool number(double* value);
    // p_ at true, false or null.
    bool literal();
    // p_ at a value nobody reads, at any depth.
    bool skip_value();

    const char* p_;
    const char* end_;

private:
    void skip_white_space();
    bool utf8_sequence();
    bool escape(std::string* out);
    bool hex4(std::uint32_t& code);
    bool skip_string();
    bool skip_number();
    bool skip_scalar();
    bool skip_containers();
    bool skip_key();

    bool escaped_ = false;  // the last string read held an escape
    std::string key_;       // a key that held an escape, decoded
    std::string closers_;   // of the containers a skipped value is in, innermost last
};

inline bool JsonWalk::member_name(std::string_view& name) {
    if (!at('"')) return false;
    const char* start = p_ + 1;
    // Most names are plain bytes alone, a view of the text found in one scan.
    const char* stop = plain_string_end(start, end_);
    if (stop != end_ && *stop == '"') {
        name = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        escaped_ = false;
    } else {
        p_ = start;
        if (!string_text(name, key_)) return false;
    }
    white_space();
    if (!at(':')) return false;
    ++p_;
    white_space();
    return true;
}

template <class Member>
bool JsonWalk::object(Member&& member) {
    ++p_;
    white_space();
    if (at('}')) {
        ++p_;
        return true;
    }
    for (;;) {
        std::string_view name;
        if (!member_name(name) || !member(name)) return false;
        white_space();
        if (at(',')) {
            ++p_;
            white_space();
            continue;
        }
        if (!at('}')) return false;
        ++p_;
        return true;
    }
}

template <class Element>
bool JsonWalk::array(Element&& element) {
    ++p_;
    white_space();
    if (at(']')) {
        ++p_;
        return true;
    }
    for (;;) {
        if (!element()) return false;
        white_space();
        if (at(',')) {
            ++p_;
            white_space();
            continue;
        }
        if (!at(']')) return false;
        ++p_;
        return true;
    }
}

// A JSON number's text (as the walk accepts it) of digits alone, 18 at most,
// after any minus sign: the integer it writes, which every integer type the
// parser may read it as holds. Nothing for any other number.
inline std::optional<std::int64_t> short_json_integer(std::string_view number) {
    const bool negative = number.starts_with('-');
    const std::size_t digits = number.size() - (negative ? 1 : 0);
    if (digits == 0 || digits > 18) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = negative ? 1 : 0; i < number.size(); ++i) {
        if (number[i] < '0' || number[i] > '9') return std::nullopt;
        value = value * 10 + (number[i] - '0');
    }
    return negative ? -value : value;
}

// Containers a built object may nest, itself included (build_json_object).
inline constexpr int kBuiltJsonDepth = 64;

// The JSON object `text` holds, built in one walk into `out` exactly as
// nlohmann's parse builds it: the same members (the last of a repeated one),
// strings and number types. False, with `out` as it was, for every text it
// leaves to the parser: any the parser refuses, a value other than an
// object, anything but white space after it (a NUL byte too), nesting deeper
// than kBuiltJsonDepth, and a fraction too large or too small for a double.
bool build_json_object(std::string_view text, nlohmann::json& out);

// The string member `name` of the object `text` holds, as a parse and a
// lookup give it (the last of a repeated member wins): nothing when the text
// is no JSON object, or the member is missing or no string.
std::optional<std::string> top_level_string(std::string_view text, std::string_view name);

}  // namespace nimbo::utils
