/*
 * Takes URLs and hosts apart, tests them, and puts text into a form that can stand in a URL. The
 * tests build on each other: is_http_url cuts out the authority, hands the port text to parse_port
 * and the host to is_host_name_or_address, which accepts an address that inet_pton can read or a
 * name that passes label by label. split_url does not test the host; it reports what it finds, so
 * a caller that needs a valid URL has to ask is_http_url as well. The functions keep no state
 * between calls.
 */
#include "server/utils/text/url_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

namespace nimbo::utils {

std::string percent_encode(const std::string& text, bool keep_slash) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed, and byte 0xC3 would then be negative and so would the kHex
        // index below. As unsigned it gives the indexes 12 and 3, hence %C3.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
                           (keep_slash && byte == '/');
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

namespace {

bool starts_with_nocase(const std::string& s, const char* prefix, size_t n) {
    return s.size() >= n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

// Returns -1 for empty text, for a non-digit and for a value outside 1 to 65535. Leading zeros
// pass: "0080" gives 80, while "0" is refused by the last check.
int parse_port(const std::string& text) {
    if (text.empty()) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > 65535) return -1;  // also keeps the sum from overflowing
    }
    return value >= 1 && value <= 65535 ? value : -1;
}

bool is_ip_literal(std::string_view host) {
    // inet_pton reads up to a terminating null, which a string_view does not promise, hence the
    // copy. The in6_addr has room for either family, and only the return value is used.
    const std::string text(host);
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_host_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

bool is_host_name(std::string_view name) {
    // At most one dot is dropped, so "a.." keeps the other and fails below on its empty last
    // label.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool all_digits = true;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!is_host_label(label)) return false;
        // Stays true while the labels so far are digits only: "10.example" turns it false at the
        // second label, "1.2.3" keeps it true and is refused.
        all_digits = all_digits && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !all_digits;
}

bool is_port_text(std::string_view text) { return parse_port(std::string(text)) != -1; }

}  // namespace

bool is_host_name_or_address(std::string_view host) { return is_ip_literal(host) || is_host_name(host); }

bool is_http_url(std::string_view url) {
    size_t scheme = 0;
    if (starts_with_nocase(std::string(url.substr(0, 8)), "https://", 8)) {
        scheme = 8;
    } else if (starts_with_nocase(std::string(url.substr(0, 7)), "http://", 7)) {
        scheme = 7;
    } else {
        return false;
    }
    // Looks at the whole URL, so a space in the path or query refuses it too.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7F;
        }))
        return false;
    std::string_view authority = url.substr(scheme);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && (!after.starts_with(':') || !is_port_text(after.substr(1)))) return false;
        return host.find(':') != std::string_view::npos && is_ip_literal(host);
    }
    // An IPv6 literal without brackets ends here: "::1" splits at its first colon into an empty
    // host and the port text ":1", which parse_port refuses.
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!is_port_text(port)) return false;
    }
    return is_host_name_or_address(host) && host.find(':') == std::string_view::npos;
}

bool is_http_token(std::string_view text) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return is_letter_or_digit(c) || kSymbols.find(c) != std::string_view::npos;
    });
}

// Expects a host without a port, since a colon is taken as the mark of an IPv6 literal: "::1"
// becomes "[::1]". A host already in brackets, as split_url returns it, stays as it is.
std::string format_host_for_url(const std::string& host) {
    if (!host.empty() && host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

UrlParts split_url(const std::string& url) {
    UrlParts parts;
    std::string& host = parts.host;
    std::string rest = url;
    if (starts_with_nocase(rest, "https://", 8)) {
        rest.erase(0, 8);
        parts.https = true;
    } else if (starts_with_nocase(rest, "http://", 7)) {
        rest.erase(0, 7);
        parts.https = false;
    }

    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string port_text;
    bool has_port = false;
    size_t close = authority.find(']');
    if (!authority.empty() && authority.front() == '[' && close != std::string::npos) {
        // Colons inside the brackets belong to the address, so the search starts at the closing
        // one: "[::1]:8080" gives host "[::1]" and port text "8080".
        size_t colon = authority.find(':', close);
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        } else {
            host = authority;
        }
    } else {
        size_t colon = authority.find(':');
        // Only a single colon separates a port. With two or more, as in "fe80::1", the text is
        // kept whole as the host.
        if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        } else {
            host = authority;
        }
    }
    // A port in the text counts even without a scheme: "localhost:8080" sets port to 8080 and
    // leaves https empty.
    if (has_port) {
        parts.port = parse_port(port_text);
    } else if (parts.https) {
        parts.port = *parts.https ? 443 : 80;
    }
    return parts;
}

bool is_https_origin(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    std::string_view authority = std::string_view(url).substr(kScheme.size());
    // Drops one slash; a second one stays and fails in the loop.
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty() || authority.front() == ':' || authority.back() == ':') return false;
    for (const char c : authority) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    }
    return true;
}

}  // namespace nimbo::utils
