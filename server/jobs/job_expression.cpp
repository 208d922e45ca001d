#include "server/jobs/job_expression.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "server/jobs/job_error.h"
#include "server/jobs/job_json.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo::jobs {
namespace {

[[noreturn]] void fail(const std::string& message) { throw JobError(ErrorKind::InvalidRequest, message); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The character at `at` as the message shows it: a whole UTF-8 sequence, so
// that the message stays valid text for a JSON error body.
std::string character_at(std::string_view text, std::size_t at) {
    const std::size_t length = utils::utf8_sequence_length(text, at);
    if (length > 0) return std::string(text.substr(at, length));
    char hex[8];
    std::snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(text[at]));
    return hex;
}

// A quoted string from the quote at `at`; `at` moves past the closing quote.
Token read_string(std::string_view text, std::size_t& at) {
    const char quote = text[at++];
    Token token{.kind = TokenKind::String};
    while (at < text.size() && text[at] != quote) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        token.text += text[at++];
    }
    if (at >= text.size()) fail("unterminated string in expression");
    ++at;
    return token;
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of a run of digits (hex digits when `hex`) from `at`.
std::size_t digits_end(std::string_view text, std::size_t at, bool hex) {
    while (at < text.size() && (hex ? is_hex_digit(text[at]) : is_digit(text[at]))) ++at;
    return at;
}

// The bytes strtod reads as a number from `at`, which holds a digit or a
// point before one: digits with a point among them, or "0x" and hex digits,
// then an exponent only when digits follow its letter and sign. Only the
// number's own bytes are looked at, so a text of many numbers is read in
// linear time whatever follows each.
std::size_t number_span(std::string_view text, std::size_t at) {
    const bool hex = text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X";
    const std::size_t digits = hex ? at + 2 : at;
    std::size_t end = digits_end(text, digits, hex);
    if (end < text.size() && text[end] == '.') end = digits_end(text, end + 1, hex);
    // "0x" with no hex digit after it is the number 0.
    if (hex && end == digits + (end > digits && text[end - 1] == '.' ? 1 : 0)) return 1;
    const std::string_view exponent = hex ? "pP" : "eE";
    if (end < text.size() && exponent.find(text[end]) != std::string_view::npos) {
        std::size_t power = end + 1;
        if (power < text.size() && (text[power] == '+' || text[power] == '-')) ++power;
        const std::size_t power_end = digits_end(text, power, false);
        if (power_end > power) end = power_end;
    }
    return end - at;
}

// The longest number strtod reads from `at` (decimal, fraction, exponent, 0x),
// read from a copy of its own bytes alone.
Token read_number(std::string_view text, std::size_t& at) {
    const std::string candidate(text.substr(at, number_span(text, at)));
    char* end = nullptr;
    const double value = std::strtod(candidate.c_str(), &end);
    at += static_cast<std::size_t>(end - candidate.c_str());
    return {.kind = TokenKind::Number, .number = value};
}

constexpr std::string_view kTwoCharOperators[] = {"&&", "||", "==", "!=", "<=", ">="};
constexpr std::string_view kOneCharOperators = "!<>+-*/()";

Token read_operator(std::string_view text, std::size_t& at) {
    for (std::string_view op : kTwoCharOperators) {
        if (text.substr(at, 2) == op) {
            at += 2;
            return {.kind = TokenKind::Operator, .text = std::string(op)};
        }
    }
    if (kOneCharOperators.find(text[at]) == std::string_view::npos)
        fail("unexpected character '" + character_at(text, at) + "' in expression");
    return {.kind = TokenKind::Operator, .text = std::string(1, text[at++])};
}

Token read_word(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_word_char(text[at])) ++at;
    const std::string word(text.substr(start, at - start));
    if (word == "true") return {.kind = TokenKind::True, .text = word};
    if (word == "false") return {.kind = TokenKind::False, .text = word};
    if (word == "null") return {.kind = TokenKind::Null, .text = word};
    fail("unexpected identifier '" + log::excerpt(word) + "' in expression");
}

// Equality by value: numbers across their integer, unsigned and floating
// kinds (exactly between integers of either sign), objects member by member
// in order; values of other different kinds are unequal.
bool values_equal(const ojson& a, const ojson& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const ojson& u = a.is_number_unsigned() ? a : b;
        const ojson& i = a.is_number_unsigned() ? b : a;
        return i.get<int64_t>() >= 0 && static_cast<uint64_t>(i.get<int64_t>()) == u.get<uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!values_equal(a[k], b[k])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !values_equal(*x, *y)) return false;
        return true;
    }
    return a == b;
}

// Each "(", "!" and unary "-" nests the parse one level deeper; a condition
// from a request must not run the thread out of stack.
constexpr int kMaxNesting = 256;

class NestingGuard {
public:
    explicit NestingGuard(int& depth) : depth_(depth) {
        if (++depth_ > kMaxNesting) {
            --depth_;
            fail("expression nested too deeply");
        }
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth_;
};

bool is_nan_number(const ojson& value) { return value.is_number_float() && std::isnan(value.get<double>()); }

// An array index: the whole segment one decimal integer, leading white space
// and a sign allowed, not negative.
std::optional<std::size_t> array_index(const std::string& segment) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(segment.c_str(), &end, 10);
    if (end == segment.c_str() || *end != '\0' || errno == ERANGE || value < 0) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// The dotted path's segments.
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        segments.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return segments;
        start = dot + 1;
    }
}

// The value the segments from `first` name under a document.
const ojson* find_in(const ojson& root, const std::vector<std::string>& segments, std::size_t first) {
    const ojson* current = &root;
    for (std::size_t i = first; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        if (current->is_object() && current->contains(segment)) {
            current = &*current->find(segment);
            continue;
        }
        if (!current->is_array()) return nullptr;
        const std::optional<std::size_t> index = array_index(segment);
        if (!index || *index >= current->size()) return nullptr;
        current = &(*current)[*index];
    }
    return current;
}

std::string fixed_text(double value) {
    // The largest double has 309 digits before the point; six follow it.
    char text[320];
    const int length = std::snprintf(text, sizeof text, "%f", value);
    return std::string(text, static_cast<std::size_t>(length));
}

// How a resolved value reads inside other text.
std::string interpolated_text(const ojson& value) {
    switch (value.type()) {
    case ojson::value_t::string:
        return value.get<std::string>();
    case ojson::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
    case ojson::value_t::number_unsigned:
        return std::to_string(value.get<uint64_t>());
    case ojson::value_t::number_float:
        return fixed_text(value.get<double>());
    case ojson::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case ojson::value_t::null:
        return "";
    default:
        return value.dump();
    }
}

// What resolved params may still take (kMaxResolvedParamsBytes).
class ResolvedBudget {
public:
    void take(std::size_t bytes) {
        if (bytes > left_)
            fail("params longer than " + std::to_string(kMaxResolvedParamsBytes) +
                 " bytes once their references are resolved");
        left_ -= bytes;
    }
    // A value's bytes as the budget counts them.
    void take(const ojson& value) {
        if (value.is_string()) return take(value.get_ref<const std::string&>().size());
        take(8);
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                take(it.key().size());
                take(*it);
            }
        } else if (value.is_array()) {
            for (const ojson& element : value) take(element);
        }
    }

private:
    std::size_t left_ = kMaxResolvedParamsBytes;
};

ojson resolve_string(const std::string& text, ReferenceScope scope, ResolvedBudget& budget) {
    if (text.size() < 2) return text;
    const std::size_t open = text.find("${");
    if (open == std::string::npos || open + 2 >= text.size()) return text;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string::npos) return text;
    if (open == 0 && close == text.size() - 1 && text.find("${", 2) == std::string::npos) {
        ojson whole = resolve_path(text.substr(2, close - 2), scope);
        budget.take(whole);
        return whole;
    }

    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t start = text.find("${", at);
        if (start == std::string::npos) {
            out.append(text, at);
            return out;
        }
        out.append(text, at, start - at);
        const std::size_t end = text.find('}', start + 2);
        if (end == std::string::npos) {
            out.append(text, start);
            return out;
        }
        const std::string piece = interpolated_text(resolve_path(text.substr(start + 2, end - start - 2), scope));
        budget.take(piece.size());
        out += piece;
        at = end + 1;
    }
}

}  // namespace

std::vector<Token> tokenize_expression(std::string_view text) {
    if (text.size() > kMaxExpressionBytes)
        fail("expression longer than " + std::to_string(kMaxExpressionBytes) + " bytes");
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (is_space(c)) {
            ++at;
        } else if (text.substr(at, 2) == "${") {
            const std::size_t close = text.find('}', at + 2);
            if (close == std::string_view::npos) fail("unterminated ${ in expression");
            tokens.push_back({.kind = TokenKind::Reference, .text = std::string(text.substr(at + 2, close - at - 2))});
            at = close + 1;
        } else if (c == '"' || c == '\'') {
            tokens.push_back(read_string(text, at));
        } else if (is_digit(c) || (c == '.' && at + 1 < text.size() && is_digit(text[at + 1]))) {
            tokens.push_back(read_number(text, at));
        } else if (!is_letter(c)) {
            tokens.push_back(read_operator(text, at));
        } else {
            tokens.push_back(read_word(text, at));
        }
    }
    tokens.push_back({.kind = TokenKind::End});
    return tokens;
}

ExpressionParser::ExpressionParser(std::vector<Token> tokens, ReferenceScope scope, bool lenient)
    : tokens_(std::move(tokens)), scope_(scope), lenient_(lenient) {
    if (tokens_.empty() || tokens_.back().kind != TokenKind::End) tokens_.push_back({.kind = TokenKind::End});
}

ojson ExpressionParser::parse_all() {
    ojson value = parse_or();
    if (tokens_[position_].kind != TokenKind::End) fail("trailing tokens in expression");
    return value;
}

bool ExpressionParser::accept(std::string_view op) {
    const Token& token = tokens_[position_];
    if (token.kind != TokenKind::Operator || token.text != op) return false;
    ++position_;
    return true;
}

ojson ExpressionParser::parse_or() {
    ojson value = parse_and();
    while (accept("||")) {
        const bool left = is_truthy(value);
        const bool right = is_truthy(parse_and());
        value = left || right;
    }
    return value;
}

ojson ExpressionParser::parse_and() {
    ojson value = parse_not();
    while (accept("&&")) {
        const bool left = is_truthy(value);
        const bool right = is_truthy(parse_not());
        value = left && right;
    }
    return value;
}

ojson ExpressionParser::parse_not() {
    if (!accept("!")) return parse_comparison();
    const NestingGuard nested(depth_);
    return !is_truthy(parse_not());
}

ojson ExpressionParser::parse_comparison() {
    ojson left = parse_additive();
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
        if (accept(op)) return compare(op, left, parse_additive());
    }
    return left;
}

ojson ExpressionParser::parse_additive() {
    ojson value = parse_multiplicative();
    while (true) {
        const std::string_view op = accept("+") ? "+" : accept("-") ? "-" : "";
        if (op.empty()) return value;
        const ojson right = parse_multiplicative();
        const double a = to_number(value, op);
        const double b = to_number(right, op);
        value = op == "+" ? a + b : a - b;
    }
}

ojson ExpressionParser::parse_multiplicative() {
    ojson value = parse_unary();
    while (true) {
        if (accept("*")) {
            const ojson right = parse_unary();
            const double a = to_number(value, "*");
            value = a * to_number(right, "*");
        } else if (accept("/")) {
            // The divisor is checked first, so 'x' / 0 is a division by zero.
            const double b = to_number(parse_unary(), "/");
            if (b == 0) {
                if (!lenient_) fail("division by zero in expression");
                value = 0.0;
            } else {
                value = to_number(value, "/") / b;
            }
        } else {
            return value;
        }
    }
}

ojson ExpressionParser::parse_unary() {
    if (!accept("-")) return parse_primary();
    const NestingGuard nested(depth_);
    return -to_number(parse_unary(), "unary -");
}

ojson ExpressionParser::parse_primary() {
    const Token& token = tokens_[position_];
    switch (token.kind) {
    case TokenKind::Number:
        ++position_;
        return token.number;
    case TokenKind::String:
        ++position_;
        return token.text;
    case TokenKind::Reference:
        ++position_;
        return lenient_ ? ojson() : resolve_path(token.text, scope_);
    case TokenKind::True:
        ++position_;
        return true;
    case TokenKind::False:
        ++position_;
        return false;
    case TokenKind::Null:
        ++position_;
        return nullptr;
    default:
        break;
    }
    if (!accept("(")) fail("unexpected token in expression");
    const NestingGuard nested(depth_);
    ojson value = parse_or();
    if (!accept(")")) fail("missing ) in expression");
    return value;
}

double ExpressionParser::to_number(const ojson& value, std::string_view op) const {
    if (value.is_number()) return value.get<double>();
    if (lenient_) return 0;
    fail("expected a number for " + std::string(op));
}

bool ExpressionParser::compare(std::string_view op, const ojson& left, const ojson& right) const {
    if (op == "==") return values_equal(left, right);
    if (op == "!=") {
        if (left.is_number() && right.is_number() && (is_nan_number(left) || is_nan_number(right))) return false;
        return !values_equal(left, right);
    }
    int order = 0;
    if (left.is_number() && right.is_number()) {
        const double a = left.get<double>();
        const double b = right.get<double>();
        if (op == "<") return a < b;
        if (op == "<=") return a <= b;
        if (op == ">") return a > b;
        return a >= b;
    }
    if (left.is_string() && right.is_string()) {
        order = left.get_ref<const std::string&>().compare(right.get_ref<const std::string&>());
    } else {
        if (lenient_) return false;
        fail("cannot order-compare these operand types");
    }
    if (op == "<") return order < 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    return order >= 0;
}

bool is_truthy(const ojson& value) {
    switch (value.type()) {
    case ojson::value_t::boolean:
        return value.get<bool>();
    case ojson::value_t::number_integer:
        return value.get<int64_t>() != 0;
    case ojson::value_t::number_unsigned:
        return value.get<uint64_t>() != 0;
    case ojson::value_t::number_float:
        return value.get<double>() != 0;  // NaN != 0
    case ojson::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case ojson::value_t::null:
        return false;
    case ojson::value_t::object:
    case ojson::value_t::array:
        return !value.empty();
    default:
        return true;
    }
}

bool evaluate_when(const std::string& text, ReferenceScope scope) {
    if (text.empty()) return true;
    return is_truthy(ExpressionParser(tokenize_expression(text), scope).parse_all());
}

std::string check_expression(const std::string& text) {
    if (text.empty()) return {};
    static const ojson null_context;
    try {
        ExpressionParser(tokenize_expression(text), null_context, true).parse_all();
    } catch (const JobError& e) {
        return e.what();
    }
    return {};
}

ojson resolve_path(const std::string& path, ReferenceScope scope) {
    const std::vector<std::string> segments = path_segments(path);
    // Under "inputs", unless the context holds its own, the path goes on in the inputs' text.
    if (scope.inputs && segments.front() == "inputs" &&
        !(scope.context.is_object() && scope.context.contains("inputs"))) {
        std::vector<PathStep> steps;
        for (std::size_t i = 1; i < segments.size(); ++i)
            steps.push_back({.name = segments[i], .index = array_index(segments[i])});
        if (std::optional<ojson> found = scope.inputs->find(steps)) return std::move(*found);
        fail("unknown reference: ${" + log::excerpt(path) + "}");
    }
    const ojson* found = find_in(scope.context, segments, 0);
    if (!found) fail("unknown reference: ${" + log::excerpt(path) + "}");
    return *found;
}

namespace {

ojson resolve_within(const ojson& value, ReferenceScope scope, ResolvedBudget& budget) {
    if (value.is_object()) {
        // The names are those of an object already: none repeats.
        ojson out = ojson::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            append_new_member(out, it.key(), resolve_within(*it, scope, budget));
        return out;
    }
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const ojson& element : value) out.push_back(resolve_within(element, scope, budget));
        return out;
    }
    if (value.is_string()) return resolve_string(value.get_ref<const std::string&>(), scope, budget);
    return value;
}

}  // namespace

ojson resolve_references(const ojson& value, ReferenceScope scope) {
    ResolvedBudget budget;
    return resolve_within(value, scope, budget);
}

}  // namespace nimbo::jobs
