#pragma once
// One walk over a JSON text, for readers that want a few of its members and
// no JSON values built: a reader derives from JsonWalk, calls object() and
// array() with what to do with each member or element, decodes the strings
// it keeps and skips the rest without decoding it. The walk accepts and
// refuses exactly what nlohmann's parser does: the UTF-8 ranges, lone
// surrogate escapes, numbers beyond a double's range, a byte order mark only
// as the first bytes, a NUL byte after the value taken for the end. The same
// walk builds a whole object (build_json_object) at about a third of the parser's
// cost: its lexer copies each byte of a token twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::utils {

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
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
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
    bool utf8_sequence();
    bool escape(std::string* out);
    bool hex4(std::uint32_t& code);
    bool skip_key();

    bool escaped_ = false;  // the last string read held an escape
    std::string key_;       // a key that held an escape, decoded
    std::string closers_;   // of the containers a skipped value is in, innermost last
};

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
