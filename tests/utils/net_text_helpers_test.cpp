/*
 * Checks the text helpers for byte rates, URLs, host names and header tokens, then two socket
 * helpers on real sockets. Most tests walk a table or list of inputs and print the failing input,
 * so a new rule usually needs one accepted and one refused entry.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/utils/net/network_posix.h"
#include "server/utils/text/byte_rate.h"
#include "server/utils/text/url_utils.h"
#include "tests/support/loopback_socket.h"

using namespace nimbo::utils;

namespace {

TEST(ByteRate, Parse) {
    // Units are powers of 1024 in either case, with an optional b after the letter: 1.5K is 1.5 *
    // 1024 = 1536. Space around the text is ignored, but not inside it. Blank text gives 0 and
    // malformed text -1, as does a fraction without a unit. 8191P fits in an int64_t, while 8192P
    // is 2^13 * 2^50 = 2^63, one past its maximum. The 1.9999999999999999P entry needs integer
    // arithmetic: a double would round it to 2 and give one byte more.
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"512", 512},
        {"100K", 102400},
        {"10M", 10485760},
        {"1.5K", 1536},
        {"1.5kb", 1536},
        {"1.5M", 1572864},
        {"100B", 100},
        {"0", 0},
        {"", 0},
        {" \t\r\n", 0},
        {"  2G  ", 2147483648LL},
        {"1.00005K", 1024},  // fraction digits beyond four are dropped for K
        {"1.5P", 1688849860263936LL},
        {"1.9999999999999999P", 2251799813685247LL},
        {"8191P", 9222246136947933184LL},
        {"8192P", -1},
        {"9223372036854775808", -1},
        {"1.5", -1},
        {"10 K", -1},
        {"10KiB", -1},
        {"12.", -1},
        {".5K", -1},
        {"-5", -1},
        {"5X", -1},
        {"5bb", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_byte_rate(c.text), c.expected) << c.text;
}

TEST(UrlHelpers, FormatHostForUrl) {
    EXPECT_EQ(format_host_for_url("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(format_host_for_url("localhost"), "localhost");
    // The colons of an IPv6 address would run into the one before the port, hence the brackets; a
    // host that already has them is not wrapped again.
    EXPECT_EQ(format_host_for_url("::1"), "[::1]");
    EXPECT_EQ(format_host_for_url("[::1]"), "[::1]");
    EXPECT_EQ(format_host_for_url(""), "");
}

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
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.https, c.https) << c.url;
    }
}

TEST(UrlHelpers, HostNamesAndAddresses) {
    for (const char* host :
         {"localhost", "127.0.0.1", "0.0.0.0", "::", "::1", "fe80::1", "my-box.example.", "a1", "x.0"})
        EXPECT_TRUE(is_host_name_or_address(host)) << host;
    for (const char* host : {"", "999.1.1.1", "1.2.3", "not a host!", "::::", "-a", "a-", "a..b", "[::1]", "a_b",
                             "\xc3\xa9.example", "127.0.0.1:80"})
        EXPECT_FALSE(is_host_name_or_address(host)) << host;
    // A label may have 63 characters at most, so 64 fails.
    EXPECT_TRUE(is_host_name_or_address(std::string(63, 'a') + "." + std::string(63, 'b')));
    EXPECT_FALSE(is_host_name_or_address(std::string(64, 'a')));
}

TEST(UrlHelpers, HttpUrls) {
    for (const char* url : {"http://localhost:4318/v1/traces", "HTTPS://collector.example", "http://[::1]:4318/x",
                            "https://10.0.0.2/v1/traces?x=1#y", "http://a"})
        EXPECT_TRUE(is_http_url(url)) << url;
    // Beyond the scheme, this refuses a missing host, user information, port 0, and brackets
    // around anything but a complete IPv6 address. Spaces and line breaks fail anywhere, since
    // they would break up an HTTP request line.
    for (const char* url :
         {"", "::::", "file:///etc/passwd", "ftp://host/", "http://", "http:///v1/traces", "http://user@host/",
          "http://host:0/", "http://host:99999/", "http://host:/", "http://[::1/x", "http://[1.2.3.4]/",
          "http://ho st/", "http://host/a b", "http://host/\r\nx", "http://999.1.1.1/"})
        EXPECT_FALSE(is_http_url(url)) << url;
}

TEST(UrlHelpers, HttpTokens) {
    // The third name holds every punctuation character HTTP allows in a token. Colon, space, line
    // breaks and non-ASCII bytes are refused below, as they would end or split a header name.
    for (const char* name : {"x-session-id", "Authorization", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(is_http_token(name));
    for (const char* name : {"", "x session", "x:y", "x\r\ny", "caf\xc3\xa9", "(x)"})
        EXPECT_FALSE(is_http_token(name)) << name;
}

TEST(SocketHelpers, PortInUse) {
    nimbo::testing::LoopbackListener listener;
    const int port = listener.port;
    EXPECT_TRUE(is_port_in_use(AF_INET, "127.0.0.1", port));
    EXPECT_TRUE(is_port_in_use(AF_INET, "0.0.0.0", port));     // wildcard probed on loopback
    EXPECT_FALSE(is_port_in_use(AF_INET, "localhost", port));  // names are not resolved
    EXPECT_FALSE(is_port_in_use(AF_INET, "::1", port));
    // Closing the listener has to turn the answer for the same port to false, which ties the
    // earlier true results to this socket.
    listener.release();
    EXPECT_FALSE(is_port_in_use(AF_INET, "127.0.0.1", port));
}

TEST(SocketHelpers, KeepAlive) {
    const nimbo::utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(configure_tcp_keepalive(fd.get()));
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 15);
    ::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &value, &len);
    EXPECT_EQ(value, 3);

    // A UDP socket refuses the TCP options but still gets SO_KEEPALIVE.
    const nimbo::utils::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The result is false if any option fails, yet SO_KEEPALIVE stays set, so false does not mean
    // the socket is unchanged.
    EXPECT_FALSE(configure_tcp_keepalive(udp.get()));
    ::getsockopt(udp.get(), SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);
}

}  // namespace
