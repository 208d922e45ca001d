/*
 * Measures and judges the raw head of an HTTP/1.x request: where it ends, how its body is framed,
 * and whether it must be refused. request_head_length gives the size of a complete head, and
 * read_framing takes such a head and returns the body kind, its length and a problem text. In the
 * tables a refused head pairs BodyFraming::Invalid with a text, and an accepted one has an empty
 * text. Two further helpers split an absolute target and count the line breaks ahead of a request
 * line. They work on strings alone, so the tests share no state.
 */
#include "server/front/request_framing.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(RequestHeadLength, EndsAtTheFirstBlankLine) {
    EXPECT_EQ(request_head_length("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"), 27u);
    // Zero means that no blank line has been seen yet, so the head is incomplete.
    EXPECT_EQ(request_head_length("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    // Bare line feeds end a head too, so that it is refused rather than waited on.
    EXPECT_EQ(request_head_length("GET / HTTP/1.1\nHost: x\n\nbody"), 24u);
    // Line endings may be mixed: 16 + 9 bytes, then a single line feed as the blank line, makes
    // 26.
    EXPECT_EQ(request_head_length("GET / HTTP/1.1\r\nHost: x\r\n\nbody"), 26u);
    // A search resumed after bytes already searched still finds an end that spans them.
    const std::string head = "GET / HTTP/1.1\r\n\r\n";
    // The search resumes at the last byte, yet the end mark began three bytes earlier, so it has
    // to look back a little.
    EXPECT_EQ(request_head_length(head, head.size() - 1), head.size());
}

TEST(ReadFraming, RefusesWhatAProxyCouldFrameOtherwise) {
    // Repeated equal lengths count as one, but 5 and 6 conflict, and a list in one value is
    // refused even if its members agree. Leading zeros do not count towards the size of a number:
    // a long run of them before 12 still gives 12, whereas a 19-digit value is refused with or
    // without padding, although it would fit in 64 bits.
    struct Case {
        // Each row brings its own line endings, so that a row can get them wrong. A bare line feed
        // after a framing header is reported as a malformed framing header, after another header
        // by the general message.
        const char* headers;
        BodyFraming kind;
        // Zero for a chunked or refused body as well, so the kind must be read before the length.
        uint64_t length;
        const char* problem;
        // Lets rows leave it out. Lower-casing by setting bit 0x20 would turn CR, 0x0D, into '-',
        // 0x2D, and 0x11 into '1', 0x31; the Expect rows with such bytes must therefore not be
        // taken for 100-continue.
        bool expects_continue = false;
    } cases[] = {
        {"Accept: */*\r\n", BodyFraming::None, 0, ""},
        {"Content-Length: 12\r\n", BodyFraming::Length, 12, ""},
        {"content-length:\t7 \r\n", BodyFraming::Length, 7, ""},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", BodyFraming::Length, 5, ""},
        {"Transfer-Encoding: Chunked\r\n", BodyFraming::Chunked, 0, ""},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", BodyFraming::Invalid, 0, "Conflicting Content-Length values"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", BodyFraming::Invalid, 0,
         "Content-Length together with Transfer-Encoding"},
        {"Content-Length: 5, 5\r\n", BodyFraming::Invalid, 0, "Invalid Content-Length"},
        {"Content-Length: -1\r\n", BodyFraming::Invalid, 0, "Invalid Content-Length"},
        {"Content-Length: \r\n", BodyFraming::Invalid, 0, "Invalid Content-Length"},
        {"Content-Length: 1234567890123456789\r\n", BodyFraming::Invalid, 0, "Invalid Content-Length"},
        {"Content-Length: 0000000000000000000012\r\n", BodyFraming::Length, 12, ""},
        {"Content-Length: 00000000000000000000\r\n", BodyFraming::Length, 0, ""},
        {"Content-Length: 0001234567890123456789\r\n", BodyFraming::Invalid, 0, "Invalid Content-Length"},
        {"Transfer-Encoding: gzip, chunked\r\n", BodyFraming::Invalid, 0, "Unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", BodyFraming::Invalid, 0,
         "Unsupported Transfer-Encoding"},
        {"Content-Length : 5\r\n", BodyFraming::Invalid, 0, "Malformed framing header"},
        {"Content-Length: 5\n", BodyFraming::Invalid, 0, "Malformed framing header"},
        {"Accept: */*\n", BodyFraming::Invalid, 0, "Request head lines must end with CR LF"},
        // Names and values fold A-Z only: a CR is no '-' (nor a \x11 a '1'), a Kelvin sign no 'k'; a
        // name or value that holds a CR is refused whole.
        {"CONTENT-LENGTH: 007\r\n", BodyFraming::Length, 7, ""},
        {"Content\rLength: 5\r\n", BodyFraming::Invalid, 0, "Invalid character in a header field name"},
        {"Transfer-Encoding: chun\xE2\x84\xAA"
         "ed\r\n",
         BodyFraming::Invalid, 0, "Unsupported Transfer-Encoding"},
        {"EXPECT: 100-Continue\r\nContent-Length: 4\r\n", BodyFraming::Length, 4, "", true},
        {"Expect: \x11\x10\x10\rcontinue\r\n", BodyFraming::Invalid, 0, "NUL or CR in a header field value", false},
        {"Expect: \x11\x10\x10-continue\r\n", BodyFraming::None, 0, "", false},
        // A line that begins with a blank continues the line before it for some readers.
        {" Content-Length: 5\r\n", BodyFraming::Invalid, 0, "Malformed framing header"},
        {"\tTransfer-Encoding: chunked\r\n", BodyFraming::Invalid, 0, "Malformed framing header"},
    };
    for (const auto& c : cases) {
        // The row follows a valid request line and Host, so that a missing Host cannot be the
        // problem reported.
        const std::string head = std::string("POST /x HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n";
        const RequestFraming framing = read_framing(head);
        EXPECT_EQ(framing.kind, c.kind) << c.headers;
        EXPECT_EQ(framing.length, c.length) << c.headers;
        EXPECT_EQ(framing.problem, c.problem) << c.headers;
        EXPECT_EQ(framing.expects_continue, c.expects_continue) << c.headers;
    }
}

TEST(ReadFraming, RefusesABareLineFeedAnywhereInTheHead) {
    // The bare line feed ends the request line, stands as the closing blank line, or is the very
    // first byte.
    for (const char* head :
         {"GET / HTTP/1.1\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\n", "\nHost: x\r\n\r\n"}) {
        // request_head_length accepts bare line feeds as an end, so refusing them is left to this
        // call.
        const RequestFraming framing = read_framing(head);
        EXPECT_EQ(framing.kind, BodyFraming::Invalid) << head;
        EXPECT_EQ(framing.problem, "Request head lines must end with CR LF") << head;
    }
}

// RFC 9112: one Host in an HTTP/1.1 request (at most one in HTTP/1.0), and every header line a name, with no
// blank in it or before its colon, and a colon.
TEST(ReadFraming, RefusesAHeadWithoutItsOneHostOrWithALineWithoutAColon) {
    using namespace std::string_view_literals;
    // The rows also fix which problem is named. A line that begins with a blank is reported for
    // its missing colon if it has none, for its missing name if nothing but blanks precedes the
    // colon, and otherwise for the whitespace in its name. Two equal Host lines are refused,
    // unlike two equal lengths, and X-Host does not count as Host.
    const struct {
        // A view, so that rows with a NUL can use the sv suffix and keep the bytes after it; a
        // plain literal would be measured up to the NUL.
        std::string_view head;
        const char* problem;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nhOsT:x\r\n\r\n", ""},
        {"GET / HTTP/1.0\r\n\r\n", ""},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\n\r\n", "Missing Host header"},
        {"GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", "Missing Host header"},
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "More than one Host header"},
        {"GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "More than one Host header"},
        {"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", "Header line without a colon"},
        {"GET / HTTP/1.1\r\nno colon here\r\nHost: x\r\n\r\n", "Header line without a colon"},
        {"GET / HTTP/1.1\r\nHost: x\r\n continued\r\n\r\n", "Header line without a colon"},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "Whitespace in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nAccept\t: */*\r\n\r\n", "Whitespace in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX Y: z\r\n\r\n", "Whitespace in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\n X: z\r\n\r\n", "Whitespace in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\n : x\r\n\r\n", "Header line without a field name"},
        {"GET / HTTP/1.1\r\n: x\r\nHost: x\r\n\r\n", "Header line without a field name"},
        // Blanks in a value are the value's.
        {"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent:  a b\t\r\n\r\n", ""},
        // A name is a token (RFC 9110 5.6.2), and a value holds neither NUL nor CR (5.5).
        {"GET / HTTP/1.1\r\nHost: x\r\nX-!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A(b): v\r\n\r\n", "Invalid character in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-\"q\": v\r\n\r\n", "Invalid character in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-\xc3\xa9: v\r\n\r\n", "Invalid character in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-\x01: v\r\n\r\n", "Invalid character in a header field name"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"sv, "NUL or CR in a header field value"},
        {"GET / HTTP/1.1\r\nHost: x\0\r\n\r\n"sv, "NUL or CR in a header field value"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", "NUL or CR in a header field value"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\0\r\n\r\n"sv, "NUL or CR in a header field value"},
    };
    for (const auto& c : cases) {
        const RequestFraming framing = read_framing(c.head);
        EXPECT_EQ(framing.problem, c.problem) << c.head;
        // An empty problem text starts with its terminator, which is false. None is right for the
        // accepted rows because none of them has a framing header.
        EXPECT_EQ(framing.kind, *c.problem ? BodyFraming::Invalid : BodyFraming::None) << c.head;
    }
}

// RFC 9112 3 and 3.2: a request line some peer would end or split elsewhere, a target of a form its method
// does not take, a Host of no host and port, and an HTTP/1.0 body no peer of that version would frame.
TEST(ReadFraming, RefusesARequestLineHostOrVersionAPeerReadsOtherwise) {
    using namespace std::string_view_literals;
    // The method decides which target forms pass: * is accepted with OPTIONS and x:80 with
    // CONNECT, while GET is refused both. Extra spaces inside or after the request line are
    // tolerated, but a leading one or a tab is not. Bytes beyond ASCII pass in a target and are
    // refused in a Host.
    const struct {
        std::string_view head;
        // The HTTP/1.0 row has no Host, which that version allows, so its transfer coding is what
        // gets reported. An empty Host value passes, while a second colon, letters in the port or
        // an unclosed bracket do not.
        const char* problem;
    } cases[] = {
        {"GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid character in the request line"},
        {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid character in the request line"},
        {"GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid character in the request line"},
        {"GET /a\0 HTTP/1.1\r\nHost: x\r\n\r\n"sv, "Invalid character in the request line"},
        {"GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid character in the request line"},
        {" GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid request line"},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid request target"},
        {"GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid request target"},
        {"GET live HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid request target"},
        {"GET 1http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid request target"},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"CONNECT x:80 HTTP/1.1\r\nHost: x:80\r\n\r\n", ""},
        {"GET http://x/live HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET HTTPS://x HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET  /live  HTTP/1.1 \r\nHost: x\r\n\r\n", ""},
        {"GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: localhost:13305\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: my_host.local.\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: user@x\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: x:80a\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: x:1:2\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "Invalid Host header"},
        {"GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", "Invalid Host header"},
        {"POST / HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n",
         "Transfer-Encoding in an HTTP/1.0 request"},
    };
    for (const auto& c : cases) {
        const RequestFraming framing = read_framing(c.head);
        EXPECT_EQ(framing.problem, c.problem) << c.head;
        EXPECT_EQ(framing.kind, *c.problem ? BodyFraming::Invalid : BodyFraming::None) << c.head;
    }
}

// Every byte in a field name: the token bytes of RFC 9110 5.6.2 pass, a blank is whitespace, any other is refused.
TEST(ReadFraming, AFieldNameHoldsTokenBytesAlone) {
    const std::string tokens = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // An int counter, as an unsigned char would wrap to 0 and never reach 256.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // A colon would end the name early and a line feed would end the line, so neither would be
        // tested as part of a name.
        if (c == ':' || c == '\n') continue;
        // The byte sits between other name characters, so a blank lands inside the name and not at
        // its edge. Adding it as a char keeps a NUL in the head.
        const std::string head = std::string("GET / HTTP/1.1\r\nHost: x\r\nX-") + c + "y: v\r\n\r\n";
        // The search covers the characters of tokens without a terminator, so the NUL byte is not
        // found and is expected to be refused.
        const char* problem = tokens.find(c) != std::string::npos ? ""
                              : c == ' ' || c == '\t'             ? "Whitespace in a header field name"
                                                                  : "Invalid character in a header field name";
        EXPECT_EQ(read_framing(head).problem, problem) << "byte " << byte;
    }
}

TEST(AbsoluteTarget, FindsTheSchemeAndAuthorityOfAnHttpTarget) {
    const struct {
        const char* target;
        size_t prefix;
        const char* authority;
    } cases[] = {
        {"http://127.0.0.1:8000/live", 21, "127.0.0.1:8000"},
        {"HTTPS://example.com/a/b?c=http://d", 19, "example.com"},
        {"http://[::1]:80?x=1", 15, "[::1]:80"},
        {"http://host", 11, "host"},
        // Any other form, or an authority whose decoded path would not start with its bytes.
        {"/live", 0, ""},
        {"/p?u=http://x/y", 0, ""},
        {"ftp://host/x", 0, ""},
        {"http:///x", 0, ""},
        {"http://user@host/x", 0, ""},
        {"http://h%2Fx/y", 0, ""},
        {"*", 0, ""},
        {"host:443", 0, ""},
    };
    for (const auto& c : cases) {
        const AbsoluteTarget absolute = absolute_target(c.target);
        // A prefix of zero together with an empty authority means that the target is not of this
        // form.
        EXPECT_EQ(absolute.prefix, c.prefix) << c.target;
        EXPECT_EQ(absolute.authority, c.authority) << c.target;
    }
}

TEST(LeadingEmptyLines, CountsTheLineBreaksBeforeARequestLine) {
    // The result is in bytes, not lines: CR LF and a lone LF are two line breaks but give 3.
    EXPECT_EQ(leading_empty_lines("\r\n\nGET /"), 3u);
    // Counting stops at the first other character, so the break after the request line is left
    // out.
    EXPECT_EQ(leading_empty_lines("GET /\r\n"), 0u);
    // A carriage return alone may still be followed by its line feed.
    EXPECT_EQ(leading_empty_lines("\r\n\r"), 2u);
}

}  // namespace
}  // namespace nimbo
