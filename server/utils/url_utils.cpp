/*
 * Escapes text for URLs, splits a URL into host, port and scheme, and recognises a bare https
 * origin. split_url reports through its reference parameters and writes some of them only when the
 * URL says something about them, so a caller's earlier values can survive the call. The helpers
 * for the prefix and the port serve split_url alone; is_https_origin does its own, case-sensitive
 * check.
 */
#include "server/utils/url_utils.h"

#include <strings.h>

#include <string_view>

namespace nimbo::utils {

std::string percent_encode(const std::string& text, bool keep_slash) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The shift and the mask below need a value of 0 to 255; a negative char would index in
        // front of kHex.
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

// The result is 1 to 65535, or -1 for whatever is not such a number: "443" gives 443, while "",
// "0", "65536" and "80a" give -1.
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

}  // namespace

std::string format_host_for_url(const std::string& host) {
    // The check of the first character keeps a host that already has its brackets from getting a
    // second pair.
    if (!host.empty() && host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

void split_url(const std::string& url, std::string& host, int& port, bool& is_https, bool fill_default_port) {
    std::string rest = url;
    bool had_scheme = false;
    bool https = false;
    if (starts_with_nocase(rest, "https://", 8)) {
        rest.erase(0, 8);
        had_scheme = https = true;
    } else if (starts_with_nocase(rest, "http://", 7)) {
        rest.erase(0, 7);
        had_scheme = true;
    }
    // Without a scheme is_https keeps the caller's value, so the caller must have set it before.
    if (had_scheme) is_https = https;

    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string port_text;
    bool has_port = false;
    size_t close = authority.find(']');
    if (!authority.empty() && authority.front() == '[' && close != std::string::npos) {
        // Starting at the closing bracket skips the colons of the address itself.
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
        // A second colon means there is no port to split off: "db:5432" is divided, "::1" becomes
        // the host as a whole.
        if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        } else {
            host = authority;
        }
    }
    if (has_port) {
        port = parse_port(port_text);
    } else if (had_scheme && fill_default_port) {
        port = https ? 443 : 80;
    }
}

bool is_https_origin(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    std::string_view authority = std::string_view(url).substr(kScheme.size());
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty() || authority.front() == ':' || authority.back() == ':') return false;
    for (const char c : authority) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    }
    return true;
}

}  // namespace nimbo::utils
