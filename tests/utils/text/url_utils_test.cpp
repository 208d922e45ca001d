/*
 * Pins down how host names and URLs are taken apart, checked and put together. split_url is
 * lenient and reports what it found, while is_http_url and is_host_name_or_address give a strict
 * yes or no. The tests share no state, and the looped checks print the text they failed on, except
 * for the accepted HTTP tokens.
 */
#include "server/utils/text/url_utils.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

// Brackets are added to a bare IPv6 address so that its colons cannot be read as a port separator;
// a host that has them already must not get a second pair.
TEST(UrlHelpers, FormatHostForUrl) {
    EXPECT_EQ(format_host_for_url("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(format_host_for_url("localhost"), "localhost");
    EXPECT_EQ(format_host_for_url("::1"), "[::1]");
    EXPECT_EQ(format_host_for_url("[::1]"), "[::1]");
    EXPECT_EQ(format_host_for_url(""), "");
}

// The port has three outcomes: a number (written, or the scheme's default), -1 when a port is
// marked but unusable, and nullopt when neither scheme nor port is given. An unbracketed "::1"
// stays whole as the host instead of losing its last group as a port.
TEST(UrlHelpers, SplitUrl) {
    struct Case {
        const char* url;
        std::string host;
        std::optional<int> port;
        std::optional<bool> https;
    } cases[] = {
        {"http://127.0.0.1:8001/v1", "127.0.0.1", 8001, false},
        {"HTTPS://Example.com/x", "Example.com", 443, true},
        {"http://[::1]:8080/a", "[::1]", 8080, false},
        {"http://[::1]/a", "[::1]", 80, false},
        {"http://h:0", "h", -1, false},
        {"http://h:/x", "h", -1, false},
        {"http://h:80a", "h", -1, false},
        {"http://h:99999", "h", -1, false},
        {"http://h:000080", "h", 80, false},  // leading zeros are still digits
        {"http://h:99999999999999999999", "h", -1, false},
        {"http://h?q=1", "h", 80, false},
        {"http://h", "h", 80, false},
        {"http://::1", "::1", 80, false},
        {"ftp://h:21", "ftp", -1, std::nullopt},   // no scheme recognised
        {"h/x", "h", std::nullopt, std::nullopt},  // no scheme, no port: no default either
    };
    for (const auto& c : cases) {
        const UrlParts parts = split_url(c.url);
        EXPECT_EQ(parts.host, c.host) << c.url;
        // Both sides are optionals, so an empty port does not equal -1 and the two outcomes cannot
        // be confused.
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.https, c.https) << c.url;
    }
}

TEST(UrlHelpers, HostNamesAndAddresses) {
    for (const char* host :
         {"localhost", "127.0.0.1", "0.0.0.0", "::", "::1", "fe80::1", "my-box.example.", "a1", "x.0"})
        EXPECT_TRUE(is_host_name_or_address(host)) << host;
    // Text made only of numbers and dots has to be a full IPv4 address, so "1.2.3" fails although
    // "x.0" passes as a name. Brackets and ports belong to the URL, not to the host.
    for (const char* host : {"", "999.1.1.1", "1.2.3", "not a host!", "::::", "-a", "a-", "a..b", "[::1]", "a_b",
                             "\xc3\xa9.example", "127.0.0.1:80"})
        EXPECT_FALSE(is_host_name_or_address(host)) << host;
    // The limit is 63 bytes for one label, not for the name: two such labels joined by a dot pass
    // at 127 bytes.
    EXPECT_TRUE(is_host_name_or_address(std::string(63, 'a') + "." + std::string(63, 'b')));
    EXPECT_FALSE(is_host_name_or_address(std::string(64, 'a')));
}

TEST(UrlHelpers, HttpUrls) {
    for (const char* url : {"http://localhost:4318/v1/traces", "HTTPS://collector.example", "http://[::1]:4318/x",
                            "https://10.0.0.2/v1/traces?x=1#y", "http://a"})
        EXPECT_TRUE(is_http_url(url)) << url;
    // Ports that split_url reports as -1 are refused outright here, as are user info, blanks, line
    // breaks and an IPv4 address in brackets.
    for (const char* url :
         {"", "::::", "file:///etc/passwd", "ftp://host/", "http://", "http:///v1/traces", "http://user@host/",
          "http://host:0/", "http://host:99999/", "http://host:/", "http://[::1/x", "http://[1.2.3.4]/",
          "http://ho st/", "http://host/a b", "http://host/\r\nx", "http://999.1.1.1/"})
        EXPECT_FALSE(is_http_url(url)) << url;
}

// A header name must not hold a colon, blank or line break, because these would end the name or
// the header line early.
TEST(UrlHelpers, HttpTokens) {
    for (const char* name : {"x-session-id", "Authorization", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(is_http_token(name));
    for (const char* name : {"", "x session", "x:y", "x\r\ny", "caf\xc3\xa9", "(x)"})
        EXPECT_FALSE(is_http_token(name)) << name;
}

}  // namespace
}  // namespace nimbo::utils
