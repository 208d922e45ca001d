#include "server/utils/json/json_walk.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo::utils {

namespace {

// The byte classes of a JSON string's body, UTF-8 checked as nlohmann's lexer
// checks it: the lead byte tells how many continuation bytes follow and the
// range of the first one.
enum ByteClass : std::uint8_t {
    Plain,
    Quote,
    Backslash,
    Refused,  // a control byte, a stray continuation byte, a lead byte no code point has
    Lead2,    // C2-DF: 80-BF
    LeadE0,   // E0: A0-BF 80-BF
    Lead3,    // E1-EC, EE-EF: 80-BF 80-BF
    LeadED,   // ED: 80-9F 80-BF (no surrogates)
    LeadF0,   // F0: 90-BF 80-BF 80-BF
    Lead4,    // F1-F3: 80-BF 80-BF 80-BF
    LeadF4,   // F4: 80-8F 80-BF 80-BF (nothing above U+10FFFF)
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t kind = Plain;
        if (c < 0x20 || (c >= 0x80 && c < 0xC2) || c > 0xF4) kind = Refused;
        if (c >= 0xC2 && c <= 0xDF) kind = Lead2;
        if (c >= 0xE1 && c <= 0xEF) kind = Lead3;
        if (c >= 0xF1 && c <= 0xF3) kind = Lead4;
        if (c == 0xE0) kind = LeadE0;
        if (c == 0xED) kind = LeadED;
        if (c == 0xF0) kind = LeadF0;
        if (c == 0xF4) kind = LeadF4;
        if (c == '"') kind = Quote;
        if (c == '\\') kind = Backslash;
        classes[c] = kind;
    }
    return classes;
}();

std::uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// For a JSON number out of a double's range: whether it is too large rather
// than too small, from the decimal exponent of its leading digit.
bool beyond_double(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    const std::size_t integer_start = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    long lead = 0;
    if (number[integer_start] != '0') {
        lead = static_cast<long>(i - integer_start) - 1;
    } else if (i < number.size() && number[i] == '.') {
        std::size_t zeros = 0;
        while (i + 1 + zeros < number.size() && number[i + 1 + zeros] == '0') ++zeros;
        lead = -static_cast<long>(zeros) - 1;
    }
    const std::size_t e = number.find_first_of("eE");
    if (e == std::string_view::npos) return lead > 0;
    std::size_t j = e + 1;
    const bool negative = number[j] == '-';
    if (number[j] == '-' || number[j] == '+') ++j;
    long exponent = 0;
    for (; j < number.size(); ++j) exponent = std::min(exponent * 10 + (number[j] - '0'), 1'000'000L);
    return lead + (negative ? -exponent : exponent) > 0;
}

// The value of a number's text (into `value` when there is one), read as
// from_chars reads it; false when the parser would read it as infinite.
bool number_value(std::string_view text, double* value) {
    if (value)
        if (const auto integer = short_json_integer(text)) {
            // Negated as a double, so that "-0" keeps its sign, as from_chars reads it.
            const bool negative = text.front() == '-';
            const double magnitude = static_cast<double>(negative ? -*integer : *integer);
            *value = negative ? -magnitude : magnitude;
            return true;
        }
    double parsed = 0.0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, parsed);
    if (error == std::errc::result_out_of_range) {
        if (beyond_double(text)) return false;
        parsed = 0.0;
    } else if (error != std::errc() || end != last) {
        return false;
    }
    if (value) *value = parsed;
    return true;
}

}  // namespace

void JsonWalk::skip_white_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool JsonWalk::begin_document() {
    // A byte order mark leads only the very first byte, as nlohmann reads it.
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
        if (end_ - p_ < 3 || std::memcmp(p_, "\xEF\xBB\xBF", 3) != 0) return false;
        p_ += 3;
    }
    white_space();
    return true;
}

bool JsonWalk::end_of_document() {
    white_space();
    // The parser takes a NUL byte for the end of its input.
    return p_ == end_ || *p_ == '\0';
}

// string(nullptr) for any string; one of plain bytes alone, most strings a
// reader skips or names a member with, passes in one scan.
inline bool JsonWalk::skip_string() {
    p_ = plain_string_end(p_, end_);
    if (p_ == end_ || *p_ != '"') return string(nullptr);
    ++p_;
    escaped_ = false;
    return true;
}

bool JsonWalk::string_text(std::string_view& text, std::string& decoded) {
    const char* start = p_;
    if (!skip_string()) return false;
    if (!escaped_) {
        text = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
        return true;
    }
    const char* after = p_;
    p_ = start;
    decoded.clear();
    string(&decoded);
    p_ = after;
    text = decoded;
    return true;
}

bool JsonWalk::string(std::string* out) {
    escaped_ = false;
    for (;;) {
        const char* run = p_;
        for (;;) {
            p_ = plain_string_end(p_, end_);
            if (p_ == end_ || byte_class(*p_) < Lead2) break;
            if (!utf8_sequence()) return false;
        }
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return false;
        if (*p_ == '"') {
            ++p_;
            return true;
        }
        if (*p_ != '\\') return false;
        escaped_ = true;
        if (!escape(out)) return false;
    }
}

bool JsonWalk::utf8_sequence() {
    std::size_t continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    switch (byte_class(*p_)) {
    case Lead2:
        continuations = 1;
        break;
    case LeadE0:
        continuations = 2;
        low = 0xA0;
        break;
    case Lead3:
        continuations = 2;
        break;
    case LeadED:
        continuations = 2;
        high = 0x9F;
        break;
    case LeadF0:
        continuations = 3;
        low = 0x90;
        break;
    case Lead4:
        continuations = 3;
        break;
    case LeadF4:
        continuations = 3;
        high = 0x8F;
        break;
    default:
        return false;
    }
    if (static_cast<std::size_t>(end_ - p_) <= continuations) return false;
    for (std::size_t i = 1; i <= continuations; ++i) {
        const auto byte = static_cast<unsigned char>(p_[i]);
        if (byte < low || byte > high) return false;
        low = 0x80;
        high = 0xBF;
    }
    p_ += continuations + 1;
    return true;
}

bool JsonWalk::hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(*p_++);
        if (digit < 0) return false;
        code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// p_ at a backslash.
bool JsonWalk::escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        plain = c;
        break;
    case 'b':
        plain = '\b';
        break;
    case 'f':
        plain = '\f';
        break;
    case 'n':
        plain = '\n';
        break;
    case 'r':
        plain = '\r';
        break;
    case 't':
        plain = '\t';
        break;
    case 'u': {
        std::uint32_t code;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate stands only in front of a low one.
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, code);
        return true;
    }
    default:
        return false;
    }
    if (out) *out += plain;
    return true;
}

// number(nullptr), kept small so that skip_value takes it inline.
inline bool JsonWalk::skip_number() {
    const char* start = p_;
    const JsonNumberText number = scan_json_number(p_, end_);
    if (!number.end) return false;
    p_ = number.end;
    return !number.may_be_beyond_double ||
           number_value(std::string_view(start, static_cast<std::size_t>(p_ - start)), nullptr);
}

bool JsonWalk::number(double* value) {
    if (!value) return skip_number();
    const char* start = p_;
    const JsonNumberText number = scan_json_number(p_, end_);
    if (!number.end) return false;
    p_ = number.end;
    return number_value(std::string_view(start, static_cast<std::size_t>(p_ - start)), value);
}

bool JsonWalk::literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
        if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
    }
    return false;
}

// A key and its colon inside a skipped object, up to its value.
bool JsonWalk::skip_key() {
    if (!at('"')) return false;
    ++p_;
    if (!skip_string()) return false;
    white_space();
    if (!at(':')) return false;
    ++p_;
    white_space();
    return true;
}

// p_ at a string, a literal or a number.
inline bool JsonWalk::skip_scalar() {
    switch (*p_) {
    case '"':
        ++p_;
        return skip_string();
    case 't':
    case 'f':
    case 'n':
        return literal();
    default:
        return skip_number();
    }
}

// Most values skipped are scalars, which pass without the containers' stack.
bool JsonWalk::skip_value() {
    if (p_ == end_) return false;
    if (*p_ != '{' && *p_ != '[') return skip_scalar();
    return skip_containers();
}

// Containers are followed on a stack of their closing brackets rather than
// by recursion, so any depth passes, as it does through the parser.
bool JsonWalk::skip_containers() {
    const std::size_t outer = closers_.size();
    for (;;) {
        if (p_ == end_) return false;
        switch (*p_) {
        case '{':
            ++p_;
            white_space();
            if (at('}')) {
                ++p_;
                break;
            }
            closers_ += '}';
            if (!skip_key()) return false;
            continue;
        case '[':
            ++p_;
            white_space();
            if (at(']')) {
                ++p_;
                break;
            }
            closers_ += ']';
            continue;
        default:
            if (!skip_scalar()) return false;
        }
        // A value ended: close the containers it ended, or go on to the next element.
        for (;;) {
            if (closers_.size() == outer) return true;
            white_space();
            if (at(',')) {
                ++p_;
                white_space();
                if (closers_.back() == '}' && !skip_key()) return false;
                break;
            }
            if (!at(closers_.back())) return false;
            ++p_;
            closers_.pop_back();
        }
    }
}

namespace {

// The walk's reading of a string, for compact_value_end.
class StringEnd : JsonWalk {
public:
    using JsonWalk::JsonWalk;

    // The text starts past the string's opening quote: past its closing one, else null.
    const char* read() { return string(nullptr) ? p_ : nullptr; }
};

const char* literal_end(const char* p, const char* end, std::string_view word) {
    return static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0
               ? p + word.size()
               : nullptr;
}

}  // namespace

const char* compact_detail::other_value_end(const char* p, const char* end, int depth) {
    switch (*p) {
    case '"':
        return StringEnd(std::string_view(p + 1, static_cast<std::size_t>(end - p - 1))).read();
    case '{':
        if (depth == 0) return nullptr;
        return compact_object(
            p, end, [&](std::string_view, const char* value) { return compact_value_end(value, end, depth - 1); });
    case '[':
        if (depth == 0) return nullptr;
        if (++p != end && *p == ']') return p + 1;
        for (;;) {
            p = compact_value_end(p, end, depth - 1);
            if (!p || p == end) return nullptr;
            if (*p == ']') return p + 1;
            if (*p++ != ',') return nullptr;
        }
    case 't':
        return literal_end(p, end, "true");
    case 'f':
        return literal_end(p, end, "false");
    case 'n':
        return literal_end(p, end, "null");
    default:
        return plain_number_end(p, end);
    }
}

namespace {

class TopLevelString : JsonWalk {
public:
    TopLevelString(std::string_view text, std::string_view name) : JsonWalk(text), name_(name) {}

    std::optional<std::string> read() {
        if (!begin_document() || !at('{')) return std::nullopt;
        const bool whole = object([this](std::string_view member) {
            if (member != name_) return skip_value();
            found_ = at('"');
            value_.clear();
            if (!found_) return skip_value();
            ++p_;
            return string(&value_);
        });
        if (!whole || !end_of_document() || !found_) return std::nullopt;
        return std::move(value_);
    }

private:
    std::string_view name_;
    bool found_ = false;
    std::string value_;
};

// Builds an object as nlohmann's DOM parser does, without its lexer's copy
// of every token: containers are followed on a fixed stack, each member goes
// in as the parser's operator[] puts it (a repeated one replaced), and each
// number takes the type the parser gives its digits. Each value is made where
// it goes, in its member's node or its array's place.
class ObjectBuilder : JsonWalk {
public:
    explicit ObjectBuilder(std::string_view text) : JsonWalk(text) {}

    bool build(nlohmann::json& root) {
        if (!begin_document() || !at('{')) return false;
        root = nlohmann::json::value_t::object;
        if (!open(root, '}')) return false;
        while (depth_ > 0) {
            nlohmann::json& container = *open_[depth_ - 1];
            Place place;
            if (container.is_object()) {
                if (!member_name(place.name)) return false;
                place.members = &container.get_ref<nlohmann::json::object_t&>();
            } else {
                place.elements = &container.get_ref<nlohmann::json::array_t&>();
            }
            if (!value(place)) return false;
        }
        white_space();
        return p_ == end_;
    }

private:
    // Where the next value goes: the member just named, or the next element.
    struct Place {
        nlohmann::json::object_t* members = nullptr;
        std::string_view name;
        nlohmann::json::array_t* elements = nullptr;

        // The value made of `args` in its place; a repeated member's is replaced.
        template <class... Args>
        nlohmann::json& put(Args&&... args) const {
            if (!members) return elements->emplace_back(std::forward<Args>(args)...);
            // The name is found without a copy, and copied once, into the new member.
            const auto at = members->lower_bound(name);
            if (at != members->end() && at->first == name)
                return at->second = nlohmann::json(std::forward<Args>(args)...);
            return members
                ->emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(name),
                               std::forward_as_tuple(std::forward<Args>(args)...))
                ->second;
        }
    };

    // p_ at the opening bracket of the container `slot` holds: open, or
    // already closed, and what follows it is read.
    bool open(nlohmann::json& slot, char closer) {
        if (depth_ == kBuiltJsonDepth) return false;
        ++p_;
        white_space();
        if (!at(closer)) {
            open_[depth_++] = &slot;
            return true;
        }
        ++p_;
        return after_value();
    }

    bool value(const Place& place) {
        switch (next()) {
        case '{':
            return open(place.put(nlohmann::json::value_t::object), '}');
        case '[':
            return open(place.put(nlohmann::json::value_t::array), ']');
        case '"': {
            ++p_;
            std::string_view text;
            if (!string_text(text, text_)) return false;
            place.put(text);
            break;
        }
        case 't':
            if (!word("true")) return false;
            place.put(true);
            break;
        case 'f':
            if (!word("false")) return false;
            place.put(false);
            break;
        case 'n':
            if (!word("null")) return false;
            place.put(nullptr);  // over a repeated member's value, too
            break;
        default:
            if (!number_value(place)) return false;
        }
        return after_value();
    }

    bool word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // The parser's types: digits alone are unsigned, or with a minus sign an
    // integer, while they fit in 64 bits; anything else a double.
    bool number_value(const Place& place) {
        const char* start = p_;
        if (!number(nullptr)) return false;
        const std::string_view digits(start, static_cast<std::size_t>(p_ - start));
        if (digits.find_first_of(".eE") == std::string_view::npos) {
            if (digits.front() == '-') {
                std::int64_t integer = 0;
                if (std::from_chars(start, p_, integer).ec == std::errc()) {
                    place.put(integer);
                    return true;
                }
            } else {
                std::uint64_t count = 0;
                if (std::from_chars(start, p_, count).ec == std::errc()) {
                    place.put(count);
                    return true;
                }
            }
        }
        // Rounded as the parser's strtod rounds; one beyond a double's range
        // either way, which strtod makes infinite or a signed zero, is left to the parser.
        double fraction = 0.0;
        const auto [end, error] = std::from_chars(start, p_, fraction);
        if (error != std::errc() || end != p_) return false;
        place.put(fraction);
        return true;
    }

    // After a value: the containers it ends are closed, up to the next
    // member or element.
    bool after_value() {
        while (depth_ > 0) {
            white_space();
            if (at(',')) {
                ++p_;
                white_space();
                return true;
            }
            if (!at(open_[depth_ - 1]->is_object() ? '}' : ']')) return false;
            ++p_;
            --depth_;
        }
        return true;
    }

    nlohmann::json* open_[kBuiltJsonDepth];  // the open containers, innermost last
    int depth_ = 0;
    std::string text_;  // a string's decoded text
};

}  // namespace

bool build_json_object(std::string_view text, nlohmann::json& out) {
    nlohmann::json built;
    if (!ObjectBuilder(text).build(built)) return false;
    out = std::move(built);
    return true;
}

std::optional<std::string> top_level_string(std::string_view text, std::string_view name) {
    return TopLevelString(text, name).read();
}

}  // namespace nimbo::utils
