/*
 * Two tables of cases pin down how an Origin text is parsed and how the parsed form is then
 * judged. The first test holds parse_origin to its normal forms and its refusals. The second gives
 * RequestMiddleware::is_origin_allowed an origin, an allow list and the request's own Host, and
 * expects a verdict. A text that does not parse has to be refused even when the list is a bare
 * star, which ties the two tables together.
 */
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "server/core/parsed_origin.h"
#include "server/core/request_middleware.h"

namespace nimbo {
namespace {

TEST(ParseOrigin, Forms) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        // This is -1 both for a text without a port and for a wildcard port, so any_port is what
        // tells the two apart.
        int port;
        bool any_port;
    };
    // Letter case, a trailing dot and an IPv6 zone are dropped, while the brackets stay:
    // [fe80::1%eth0] becomes [fe80::1]. A lone slash after an http host is accepted but a path is
    // not, and 70000 fails because ports end at 65535.
    const Case cases[] = {
        {"http://localhost:5173", "http", "localhost", 5173, false},
        {"HTTPS://Example.COM.", "https", "example.com", -1, false},
        {"http://[fe80::1%eth0]:8000", "http", "[fe80::1]", 8000, false},
        {"http://*.example.com:*", "http", "*.example.com", -1, true},
        {"chrome-extension://abc/page.html", "chrome-extension", "abc", -1, false},
        {"app://", "app", "app", -1, false},
        {"null", "", "null", -1, false},
        {"localhost:8080", "", "localhost", 8080, false},
        {"http://example.com/", "http", "example.com", -1, false},
        // Invalid forms parse to an empty host.
        {"http://user@example.com", "", "", -1, false},
        {"http://example.com/path", "", "", -1, false},
        {"http://example.com:70000", "", "", -1, false},
        {"http://example.com:12a", "", "", -1, false},
        {"", "", "", -1, false},
    };
    for (const auto& c : cases) {
        const ParsedOrigin o = parse_origin(c.text);
        EXPECT_EQ(o.scheme, c.scheme) << c.text;
        EXPECT_EQ(o.host, c.host) << c.text;
        EXPECT_EQ(o.port, c.port) << c.text;
        EXPECT_EQ(o.any_port, c.any_port) << c.text;
    }
}

TEST(OriginPolicy, AllowListAndSameHost) {
    const std::unordered_set<std::string> names = {"localhost", "192.168.1.20"};
    struct Case {
        const char* origin;
        const char* allowed;
        const char* host_header;
        bool expected;
    };
    // Matching the Host header is not enough: evil.example:8000 equals its own Host but is
    // refused, since it is not among the local names. A listed https origin without a port also
    // covers :443 but not :8443, and *.dev.example does not cover dev.example itself.
    const Case cases[] = {
        {"http://localhost:5173", "", "", true},
        {"http://[::1]:8000", "https://only.example", "", true},
        {"chrome-extension://abc", "", "", true},
        {"tauri://localhost", "", "", true},
        {"http://192.168.1.20:8000", "", "192.168.1.20:8000", true},
        {"http://192.168.1.20:8000", "", "192.168.1.20:9000", false},
        {"https://192.168.1.20:8000", "", "192.168.1.20:8000", false},
        {"http://evil.example:8000", "", "evil.example:8000", false},
        {"https://app.example", "https://app.example, http://*.dev.example:*", "", true},
        {"https://app.example:443", "https://app.example, http://*.dev.example:*", "", true},
        {"https://app.example:8443", "https://app.example, http://*.dev.example:*", "", false},
        {"http://a.dev.example:3000", "https://app.example, http://*.dev.example:*", "", true},
        {"http://dev.example:3000", "https://app.example, http://*.dev.example:*", "", false},
        {"http://anything.example", "*", "", true},
        {"http://u@anything.example", "*", "", false},
        {"null", "*.example", "", false},
        {"null", "https://x.example, NULL", "", true},
    };
    for (const auto& c : cases) {
        // The request's scheme is fixed at http, which is why the https origin with the same
        // address and port as the Host is refused.
        EXPECT_EQ(
            RequestMiddleware::is_origin_allowed(
                c.origin, c.allowed,
                {.host_header = c.host_header, .scheme = "http", .server_host = "localhost", .local_names = names}),
            c.expected)
            << c.origin << " / " << c.allowed << " / " << c.host_header;
    }
}

}  // namespace
}  // namespace nimbo
