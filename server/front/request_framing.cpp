#include "server/front/request_framing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using utils::equals_lower;

// More digits could overflow 64 bits.
constexpr size_t kMaxLengthDigits = 18;
constexpr const char* kBareLineFeed = "Request head lines must end with CR LF";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

// RFC 9110 5.6.2: a token is one or more of these bytes. A table, as every
// byte of every field name is looked at.
constexpr std::array<bool, 256> kTokenBytes = [] {
    std::array<bool, 256> bytes{};
    for (const auto& [first, last] : {std::pair{'0', '9'}, std::pair{'A', 'Z'}, std::pair{'a', 'z'}})
        for (char c = first; c <= last; ++c) bytes[static_cast<unsigned char>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) bytes[static_cast<unsigned char>(c)] = true;
    return bytes;
}();

// RFC 9112 5.1: why a field name is no token, or null. A name is a token,
// with no blank before its colon; the library would keep the blank in the
// name, and a proxy could drop it.
const char* field_name_problem(std::string_view name) {
    size_t tokens = 0;
    size_t blanks = 0;
    for (const char c : name) {
        if (kTokenBytes[static_cast<unsigned char>(c)]) {
            ++tokens;
        } else if (is_space_or_tab(c)) {
            ++blanks;
        }
    }
    if (blanks == name.size()) return "Header line without a field name";
    if (blanks > 0) return "Whitespace in a header field name";
    if (tokens != name.size()) return "Invalid character in a header field name";
    return nullptr;
}

// RFC 9110 5.5: a value with either is to be refused; the library would pass it on.
bool has_nul_or_cr(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r'; });
}

// RFC 3986 3.2.2: the bytes of a host's registered name (unreserved and
// sub-delims, and a percent sign of its encoding) or of an IP literal's inside.
bool is_host_byte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// RFC 9112 3.2: a Host is empty or uri-host [ ":" port ]; any other value is
// refused, as a proxy could route by it otherwise.
bool is_valid_host(std::string_view host) {
    std::string_view rest = host;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view literal = host.substr(1, close - 1);
        if (literal.empty() ||
            !std::all_of(literal.begin(), literal.end(), [](char c) { return c == ':' || is_host_byte(c); }))
            return false;
        rest = host.substr(close + 1);
    } else {
        const size_t colon = std::min(host.find(':'), host.size());
        const std::string_view name = host.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_host_byte)) return false;
        rest = host.substr(colon);
    }
    if (rest.empty()) return true;
    return rest.front() == ':' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9112 3: why a request line is not one an HTTP/1.1 peer reads as the
// library does, or null. A control byte (a bare CR above all) ends the line
// or the target for some readers; a target is of the form its method allows:
// a path, an absolute URI, "*" only for OPTIONS; CONNECT's authority is left
// to the routes. Lines of fewer or more parts the library refuses itself.
const char* request_line_problem(std::string_view line) {
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return "Invalid character in the request line";
    if (line.starts_with(' ')) return "Invalid request line";
    const size_t method_end = std::min(line.find(' '), line.size());
    const std::string_view method = line.substr(0, method_end);
    const size_t target_start = std::min(line.find_first_not_of(' ', method_end), line.size());
    const std::string_view target = line.substr(target_start, line.find(' ', target_start) - target_start);
    if (target.empty() || target.starts_with('/') || method == "CONNECT") return nullptr;
    if (target == "*") return method == "OPTIONS" ? nullptr : "Invalid request target";
    // An absolute URI: a scheme, then "://".
    size_t scheme = 0;
    if (std::isalpha(static_cast<unsigned char>(target.front()))) {
        scheme = std::min(target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."),
                          target.size());
    }
    return scheme > 0 && target.substr(scheme).starts_with("://") ? nullptr : "Invalid request target";
}

enum class FramingHeader {
    Other,
    ContentLength,
    TransferEncoding,
    Expect,
    Host,
    Authorization,
    ApiKey,
    Connection,
    ContentEncoding,
};

FramingHeader classify(std::string_view name) {
    if (equals_lower(name, "content-length")) return FramingHeader::ContentLength;
    if (equals_lower(name, "transfer-encoding")) return FramingHeader::TransferEncoding;
    if (equals_lower(name, "expect")) return FramingHeader::Expect;
    if (equals_lower(name, "host")) return FramingHeader::Host;
    if (equals_lower(name, "authorization")) return FramingHeader::Authorization;
    if (equals_lower(name, "x-api-key")) return FramingHeader::ApiKey;
    if (equals_lower(name, "connection")) return FramingHeader::Connection;
    if (equals_lower(name, "content-encoding")) return FramingHeader::ContentEncoding;
    return FramingHeader::Other;
}

RequestFraming invalid(std::string problem) { return {BodyFraming::Invalid, 0, std::move(problem)}; }

// The framing headers seen so far.
struct Seen {
    bool length = false;
    uint64_t length_value = 0;
    int encodings = 0;
    bool expects_continue = false;
    int hosts = 0;
    bool authorization = false;
    bool api_key = false;
    bool close = false;
    std::optional<std::string_view> first_connection;  // the first Connection field's value, trimmed
    bool content_coding = false;
    std::string problem;
};

// A Connection field's value: options split by commas, each with blanks around it.
bool has_close_option(std::string_view value) {
    for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        if (equals_lower(trim(value.substr(start, comma - start)), "close")) return true;
        start = comma + 1;
    }
    return false;
}

void note_length(std::string_view value, Seen& seen) {
    value = trim(value);
    // RFC 9110 8.6 allows leading zeros; only the digits after them can overflow.
    const size_t zeros = std::min(value.find_first_not_of('0'), value.size());
    if (value.empty() || value.size() - zeros > kMaxLengthDigits) {
        seen.problem = "Invalid Content-Length";
        return;
    }
    uint64_t length = 0;
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            seen.problem = "Invalid Content-Length";
            return;
        }
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (seen.length && seen.length_value != length) seen.problem = "Conflicting Content-Length values";
    seen.length = true;
    seen.length_value = length;
}

void note_line(std::string_view line, bool crlf, Seen& seen) {
    const size_t colon = line.find(':');
    // The library would skip such a line; a proxy could read it otherwise.
    if (colon == std::string_view::npos) {
        seen.problem = "Header line without a colon";
        return;
    }
    const std::string_view name = line.substr(0, colon);
    const FramingHeader kind = classify(trim(name));
    const bool framing = kind == FramingHeader::ContentLength || kind == FramingHeader::TransferEncoding;
    if (const char* problem = framing ? nullptr : field_name_problem(name)) {
        seen.problem = problem;
        return;
    }
    if (has_nul_or_cr(line.substr(colon + 1))) {
        seen.problem = "NUL or CR in a header field value";
        return;
    }
    if (kind == FramingHeader::Other) return;
    if (kind == FramingHeader::Host) {
        ++seen.hosts;
        if (!is_valid_host(trim(line.substr(colon + 1)))) seen.problem = "Invalid Host header";
        return;
    }
    if (kind == FramingHeader::Authorization || kind == FramingHeader::ApiKey) {
        (kind == FramingHeader::Authorization ? seen.authorization : seen.api_key) = true;
        return;
    }
    if (kind == FramingHeader::Connection) {
        const std::string_view value = line.substr(colon + 1);
        seen.close = seen.close || has_close_option(value);
        if (!seen.first_connection) seen.first_connection = trim(value);
        return;
    }
    if (kind == FramingHeader::ContentEncoding) {
        seen.content_coding = true;
        return;
    }
    if (kind == FramingHeader::Expect) {
        seen.expects_continue = seen.expects_continue || equals_lower(trim(line.substr(colon + 1)), "100-continue");
        return;
    }
    if (!crlf || trim(name).size() != name.size()) {
        seen.problem = "Malformed framing header";
    } else if (kind == FramingHeader::ContentLength) {
        note_length(line.substr(colon + 1), seen);
    } else if (++seen.encodings > 1 || !equals_lower(trim(line.substr(colon + 1)), "chunked")) {
        seen.problem = "Unsupported Transfer-Encoding";
    }
}

}  // namespace

size_t leading_empty_lines(std::string_view bytes) {
    size_t n = 0;
    for (;;) {
        if (bytes.substr(n, 2) == "\r\n") {
            n += 2;
        } else if (bytes.substr(n, 1) == "\n") {
            n += 1;
        } else {
            return n;
        }
    }
}

size_t request_head_length(std::string_view bytes, size_t searched) {
    // A line feed, then either a line feed or CR LF: the blank line, whatever
    // the line ends; bare ones are refused by read_framing, not waited on.
    for (size_t at = bytes.find('\n', searched > 2 ? searched - 2 : 0); at != std::string_view::npos;
         at = bytes.find('\n', at + 1)) {
        if (bytes.substr(at + 1, 1) == "\n") return at + 2;
        if (bytes.substr(at + 1, 2) == "\r\n") return at + 3;
    }
    return 0;
}

RequestFraming read_framing(std::string_view head) {
    Seen seen;
    size_t start = head.find('\n');  // past the request line
    if (start == 0 || (start != std::string_view::npos && head[start - 1] != '\r')) {
        seen.problem = kBareLineFeed;
    } else if (const char* problem =
                   request_line_problem(head.substr(0, start == std::string_view::npos ? head.size() : start - 1))) {
        seen.problem = problem;
    }
    while (start != std::string_view::npos && start + 1 < head.size() && seen.problem.empty()) {
        const size_t end = head.find('\n', start + 1);
        if (end == std::string_view::npos) break;
        std::string_view line = head.substr(start + 1, end - start - 1);
        const bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.remove_suffix(1);
        if (line.empty()) {  // the blank line that ends the head
            if (!crlf) seen.problem = kBareLineFeed;
            break;
        }
        note_line(line, crlf, seen);
        // The library would skip the line, and a header with it.
        if (!crlf && seen.problem.empty()) seen.problem = kBareLineFeed;
        start = end;
    }
    if (!seen.problem.empty()) return invalid(seen.problem);
    // RFC 9112 3.2: an HTTP/1.1 request has exactly one Host; HTTP/1.0 at most one.
    const std::string_view first_line = head.substr(0, head.find('\n'));
    const std::string_view request_line = trim(first_line.substr(0, first_line.find('\r')));
    const bool http_1_0 = request_line.ends_with(" HTTP/1.0");
    if (seen.hosts > 1) return invalid("More than one Host header");
    if (seen.hosts == 0 && !http_1_0) return invalid(std::string(kMissingHost));
    if (seen.length && seen.encodings > 0) return invalid("Content-Length together with Transfer-Encoding");
    // RFC 9112 6.1: the framing of such a request is faulty; a peer of that
    // version would read no body.
    if (http_1_0 && seen.encodings > 0) return invalid("Transfer-Encoding in an HTTP/1.0 request");
    RequestFraming framing;
    framing.expects_continue = seen.expects_continue;
    framing.authorization = seen.authorization;
    framing.api_key = seen.api_key;
    // The library keeps an HTTP/1.0 connection only for a first Connection field of exactly "Keep-Alive",
    // yet answers any other with a Keep-Alive field: told it is the last, it says "Connection: close".
    framing.close = seen.close || (http_1_0 && seen.first_connection != "Keep-Alive");
    framing.content_coding = seen.content_coding;
    if (seen.encodings > 0) {
        framing.kind = BodyFraming::Chunked;
    } else if (seen.length) {
        framing.kind = BodyFraming::Length;
        framing.length = seen.length_value;
    }
    return framing;
}

AbsoluteTarget absolute_target(std::string_view target) {
    const size_t colon = target.find("://");
    if (colon == std::string_view::npos) return {};
    const std::string_view scheme = target.substr(0, colon);
    if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return {};
    const size_t start = colon + 3;
    const size_t end = std::min(target.find_first_of("/?", start), target.size());
    const std::string_view authority = target.substr(start, end - start);
    // The path the library decoded then starts with these bytes unchanged.
    if (authority.empty() || authority.find_first_of(" \t@%#") != std::string_view::npos) return {};
    return {.prefix = end, .authority = authority};
}

}  // namespace nimbo
