/*
 * Shrinks a JSON body before it is parsed: a byte scan finds the long string literals, a reduced
 * text is built with a short marker in place of each, and only that text goes to the JSON library.
 * Each marker carries a tag and an index into the recorded begin and end offsets, which is the one
 * link from document back to body. Going out, the markers are found again in serialised text and
 * swapped for views of the original bytes; materialize does the same inside a document. The
 * offsets refer to a view of the body, so that text has to stay alive and unchanged throughout.
 */
#include "server/utils/http/json_long_strings.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "server/utils/http/forwarded_body.h"
#include "server/utils/json/json_walk.h"
#include "server/utils/text/utf8.h"

namespace nimbo::utils {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMark = "\\u0001";  // the stand-in's ends, as a JSON text writes them
constexpr char kMarkByte = '\x01';

// The value of four hex digits at text[at], or -1.
int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
    // from_chars stops quietly at the first character it can't use, so the end must be compared
    // too: "12g4" would otherwise pass as 0x12.
    return error == std::errc() && end == text.data() + at + 4 ? value : -1;
}

// The length of the escape at text[at] (a backslash) as the JSON grammar
// allows it, a \u escape of a high surrogate with its low one; 0 when it is
// not one.
std::size_t escape_length(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) return 0;
    switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return 2;
    case 'u':
        break;
    default:
        return 0;
    }
    const int code = hex4(text, at + 2);
    // A low surrogate can't come first; it counts only as the second half of a pair.
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return 0;
    if (code < 0xD800 || code > 0xDBFF) return 6;
    if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return 0;
    const int low = hex4(text, at + 8);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

struct StringEnd {
    std::size_t end = std::string_view::npos;  // past the closing quote; npos: unterminated
    bool valid = true;                         // escapes, UTF-8 and no control bytes, as the grammar asks
};

// The string literal whose opening quote is text[begin].
StringEnd scan_string(std::string_view text, std::size_t begin) {
    StringEnd result;
    for (std::size_t at = begin + 1;;) {
        at = static_cast<std::size_t>(plain_string_end(text.data() + at, text.data() + text.size()) - text.data());
        if (at >= text.size()) return {std::string_view::npos, false};
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '"') {
            result.end = at + 1;
            return result;
        }
        std::size_t length = 0;
        if (byte == '\\') {
            length = escape_length(text, at);
            if (length == 0) {
                result.valid = false;
                length = 2;  // what follows a backslash never ends the string
            }
        } else if (byte >= 0x80) {
            length = utf8_sequence_length(text, at);
        }
        if (length == 0) {
            result.valid = false;  // a control byte, or no UTF-8 sequence
            length = 1;
        }
        at += length;
    }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the string ending before text[end] is an object's key.
bool is_key(std::string_view text, std::size_t end) {
    while (end < text.size() && is_json_space(text[end])) ++end;
    // In well-formed JSON a colon follows a string only when that string is a key, so looking
    // ahead is enough and no stack of open objects is needed.
    return end < text.size() && text[end] == ':';
}

// Tells the bodies of this process apart, and this process from a client
// that would forge a stand-in.
const std::string& process_tag() {
    // A function-local static is initialised once even when several threads arrive together, so
    // all bodies of the process share one tag.
    static const std::string tag = [] {
        std::random_device random;
        const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
        // Sixteen hex digits and the terminating null.
        char text[17] = {};
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return std::string(text);
    }();
    return tag;
}

std::atomic<std::uint64_t> g_bodies{0};

}  // namespace

LongStrings::LongStrings(std::string_view text, std::string tag, std::vector<Literal> literals)
    : text_(text), tag_(std::move(tag)), literals_(std::move(literals)) {}

// Defined here, where ForwardedBody is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
LongStrings::~LongStrings() = default;

void LongStrings::carry(std::unique_ptr<ForwardedBody> forwarded) { forwarded_ = std::move(forwarded); }

std::shared_ptr<LongStrings> LongStrings::parse(std::string_view text, std::size_t min_length, int max_nesting,
                                                json& document) {
    std::vector<Literal> literals;
    int depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '[' || c == '{') {
            // Checked during the scan, so a text nested too deeply never reaches the library's
            // parser.
            if (++depth > max_nesting) return nullptr;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '"') {
            // Strings are skipped whole, so brackets inside them don't change the depth. One
            // marked invalid is not recorded: it stays in the reduced text for the library's
            // parser to judge.
            const StringEnd string = scan_string(text, at);
            if (string.end == std::string_view::npos) return nullptr;
            // The top level's own members (the model, the options) are never stand-ins.
            if (depth >= 2 && string.valid && string.end - at >= min_length && !is_key(text, string.end))
                literals.push_back({at, string.end});
            // The loop's own increment then lands just past the closing quote.
            at = string.end - 1;
        }
    }
    if (literals.empty()) return nullptr;
    std::string tag = process_tag() + "-" + std::to_string(++g_bodies) + ":";
    std::shared_ptr<LongStrings> strings(new LongStrings(text, std::move(tag), std::move(literals)));
    std::string reduced;
    // End of the last literal replaced; the text between literals is copied unchanged.
    std::size_t at = 0;
    for (std::size_t i = 0; i < strings->literals_.size(); ++i) {
        const Literal& literal = strings->literals_[i];
        reduced.append(text.substr(at, literal.begin - at));
        reduced += strings->stand_in_literal(i);
        at = literal.end;
    }
    reduced.append(text.substr(at));
    // With exceptions off, a syntax error yields a discarded value. The caller's document is
    // assigned only after that check, which keeps it untouched on failure.
    json parsed = json::parse(reduced, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    document = std::move(parsed);
    return strings;
}

std::string LongStrings::stand_in_literal(std::size_t index) const {
    std::string literal = "\"";
    literal += kMark;
    literal += tag_;
    literal += std::to_string(index);
    literal += kMark;
    literal += '"';
    return literal;
}

std::optional<std::size_t> LongStrings::index_of(std::string_view value) const {
    // Works on the decoded value, where each mark is a single byte: two marks and at least one
    // digit make the 3.
    if (value.size() < tag_.size() + 3 || value.front() != kMarkByte || value.back() != kMarkByte) return std::nullopt;
    if (value.substr(1, tag_.size()) != tag_) return std::nullopt;
    // With a 19-byte tag and a 22-byte value, this takes one digit at offset 20.
    const std::string_view digits = value.substr(1 + tag_.size(), value.size() - tag_.size() - 2);
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc() || end != digits.data() + digits.size() || index >= literals_.size()) return std::nullopt;
    return index;
}

// Looks for the opening only; pieces checks the index and the closing mark.
bool LongStrings::names_any(std::string_view serialized) const {
    const std::string opening = "\"" + std::string(kMark) + tag_;
    return serialized.find(opening) != std::string_view::npos;
}

std::vector<std::string_view> LongStrings::pieces(std::string_view serialized) const {
    const std::string opening = "\"" + std::string(kMark) + tag_;
    const std::string closing = std::string(kMark) + "\"";
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (std::size_t at = serialized.find(opening); at != std::string_view::npos;
         at = serialized.find(opening, at + 1)) {
        const std::size_t digits = at + opening.size();
        const std::size_t close = serialized.find(closing, digits);
        if (close == std::string_view::npos) break;
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(serialized.data() + digits, serialized.data() + close, index);
        // Not one of the recorded strings: from stays put, so these bytes go out unchanged within
        // a later part.
        if (error != std::errc() || end != serialized.data() + close || index >= literals_.size()) continue;
        if (at > from) parts.push_back(serialized.substr(from, at - from));
        const Literal& literal = literals_[index];
        parts.push_back(text_.substr(literal.begin, literal.end - literal.begin));
        from = close + closing.size();
        // The loop adds 1, so the next search starts exactly at from. For ["S",1], with S standing
        // for literal 0, the parts are [ then the literal then ,1].
        at = from - 1;
    }
    // An empty body still yields one empty part, so the result is never an empty list.
    if (from < serialized.size() || parts.empty()) parts.push_back(serialized.substr(from));
    return parts;
}

void LongStrings::materialize(json& document) const {
    if (document.is_string()) {
        if (const auto index = index_of(document.get_ref<const std::string&>())) {
            const Literal& literal = literals_[*index];
            document = json::parse(text_.substr(literal.begin, literal.end - literal.begin));
        }
        return;
    }
    if (document.is_structured())
        for (json& element : document) materialize(element);
}

const LongStrings* long_strings_named_in(const LongStrings* strings, std::string_view body) {
    return strings && strings->names_any(body) ? strings : nullptr;
}

std::vector<std::string_view> resolve_long_strings(const LongStrings* strings, std::string_view body) {
    // The single part is a view of the caller's body, which must outlive the result.
    if (!long_strings_named_in(strings, body)) return {body};
    return strings->pieces(body);
}

std::string resolved_body_text(const LongStrings* strings, std::string_view body) {
    std::string text;
    const std::vector<std::string_view> parts = resolve_long_strings(strings, body);
    // The sizes are summed first so that the large strings are appended into one allocation.
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    text.reserve(size);
    for (const std::string_view part : parts) text.append(part);
    return text;
}

}  // namespace nimbo::utils
