#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo::utils {

// Every byte but ASCII letters, digits, '-', '.', '_', '~' (and '/' when
// keep_slash) becomes '%' and two upper-case hex digits: a space is %20, each
// byte of a UTF-8 character is encoded on its own.
std::string percent_encode(const std::string& text, bool keep_slash);

// "https://" followed by a host (a name or literal, optionally with ":port")
// and nothing else: no path beyond one trailing "/", no query, fragment,
// user info or white space.
bool is_https_origin(const std::string& url);

// An IPv4 or IPv6 literal (without brackets), or a host name: dot-separated
// labels of 1-63 letters, digits and '-' (not at either end of a label), at
// most 253 bytes, one trailing dot allowed. A name whose labels are all
// digits must be an IPv4 literal ("999.1.1.1" is neither).
bool is_host_name_or_address(std::string_view host);

// "http://" or "https://" (either case), a host as is_host_name_or_address
// accepts it (an IPv6 literal in brackets), an optional ":port" of 1-65535,
// then nothing or a path, query or fragment; no user info, no white space or
// control bytes anywhere.
bool is_http_url(std::string_view url);

// An HTTP field name: one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~), as RFC 9110 defines them.
bool is_http_token(std::string_view text);

// IPv6 literals come back in brackets; anything else unchanged.
std::string format_host_for_url(const std::string& host);

// The host, port and scheme of an http:// or https:// URL.
struct UrlParts {
    std::string host;
    std::optional<int> port;    // -1 for a bad port text; 80/443 for none; nothing when neither scheme is there
    std::optional<bool> https;  // nothing when the URL has neither scheme
};

UrlParts split_url(const std::string& url);

}  // namespace nimbo::utils
