#pragma once
// How a request's body is delimited, read from the raw request head before
// the HTTP library parses it. The front refuses heads that a proxy in front of
// the server could frame differently (the way requests are smuggled), and
// follows each body as it is read to know whether the request was read to its
// end, which a kept-alive connection depends on.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/utils/http/chunked_body.h"

namespace nimbo {

enum class BodyFraming {
    None,     // no body: neither Content-Length nor Transfer-Encoding
    Length,   // a Content-Length
    Chunked,  // Transfer-Encoding: chunked
    Invalid,  // conflicting or unreadable framing headers, or a malformed head; `problem` says which
};

struct RequestFraming {
    BodyFraming kind = BodyFraming::None;
    uint64_t length = 0;  // the body length of BodyFraming::Length
    std::string problem;  // the reason of BodyFraming::Invalid, for the 400 answer
    // "Expect: 100-continue": the client sends its body only once asked to.
    bool expects_continue = false;
    // Whether the head holds an Authorization field and an X-Api-Key field,
    // whose values the front keeps as sent (RequestContext::SentKeys).
    bool authorization = false;
    bool api_key = false;
    // Whether the head holds a Content-Encoding field: the library undoes its
    // coding as it reads the body, which the front then follows decoded.
    bool content_coding = false;
    // A "close" among the options of a Connection field, in any case (RFC
    // 9112 9.6): the connection ends after the answer. The library sees only
    // a field that is exactly "close". An HTTP/1.0 request without a first
    // field of exactly "Keep-Alive" ends it too, as the library ends it.
    bool close = false;
};

// The bytes of the empty lines (CR LF or LF) at the start of `bytes`, which
// a request line may follow and which belong to no request.
size_t leading_empty_lines(std::string_view bytes);

// The length of the request head at the start of `bytes` (the request line,
// the header lines and the blank line that ends them), or 0 while it is
// incomplete. A line ending in a bare LF counts as a line, so such a head is
// found and refused rather than waited on. The first `searched` bytes were
// already searched without finding the end, so a head arriving byte by byte
// is not searched again from its start.
size_t request_head_length(std::string_view bytes, size_t searched = 0);

// The framing of a complete request head, and whether it expects a 100
// (Continue) before its body. Content-Length must be decimal
// digits (repeats of one value are allowed); Transfer-Encoding must be exactly
// "chunked" and appear once; the two together, a framing header the library
// would read otherwise (space before the colon, no carriage return), or any
// line ended by a bare LF (which the library would skip) are Invalid. So are,
// as RFC 9112 asks, a header line without a colon, an empty field name or one
// with a blank in it or before its colon or that is otherwise no token, a
// field value with a NUL or CR byte, more than one Host header, none in a
// request that is not HTTP/1.0 and one whose value is no host and port, a
// Transfer-Encoding in an HTTP/1.0 request, a request line with a control
// byte or a leading blank, and a target of a form its method does not take.
RequestFraming read_framing(std::string_view head);
// The problem of a head without the Host its version asks for, which the
// WebSocket server refuses in its own words on either port.
inline constexpr std::string_view kMissingHost = "Missing Host header";

// An absolute-form request target ("http://host:port/path?query"), which RFC
// 9112 3.2.2 has a server accept, routed by its path and with its authority
// in place of the Host header.
struct AbsoluteTarget {
    size_t prefix = 0;  // of the scheme and the authority; 0: the target is of another form
    std::string_view authority;
};
// An http or https target (any case) with an authority of neither a blank, a
// user nor a percent sign; any other target is left to the routes.
AbsoluteTarget absolute_target(std::string_view target);

}  // namespace nimbo
