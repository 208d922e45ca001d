#pragma once
// A request body sent on to a child while it still arrives from the client.
// A route that would send the body on unchanged opens the child's request as
// the first bytes come in and forwards each piece, keeping back the body's
// last byte (or a chunked body's end), so the child never holds a whole
// request nobody asked for. Once the body is whole the route handles it as
// any other; its post through HttpClient then completes the open request
// instead of sending its own, when it goes to the same child path with the
// same headers and a body equal as JSON to the one that arrived. A request
// that is never completed is aborted: its connection closes and the child
// drops the half request.
//
// One request's thread uses it; it rides with the body's long strings
// (LongStrings::forwarded), so a send within their scope finds it.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {

class ForwardedBody {
public:
    // Where a body may go on unchanged: the child's URL (plain HTTP on a
    // numeric IPv4 address) and the headers its post sends.
    struct Target {
        std::string url;
        HttpHeaders headers;
    };

    // Opens the request for a body of `length` bytes (none: of a length not
    // known, sent chunked); null when the URL is not one or the child cannot
    // be reached.
    static std::unique_ptr<ForwardedBody> open(const Target& target, std::optional<uint64_t> length);
    // Aborts a request that was not completed.
    ~ForwardedBody();
    ForwardedBody(const ForwardedBody&) = delete;
    ForwardedBody& operator=(const ForwardedBody&) = delete;

    // Sends on, in blocks, what `body` (the body as far as it arrived, each
    // call's text the last one's and more) holds past what went before;
    // false once the child's connection failed or the body outgrows its
    // length, after which nothing more is sent.
    bool forward(std::string_view body);
    // The body was read to its end and is `body`: the rest goes on, but for
    // the part kept back; false as for forward, or when it is not whole.
    bool finish(std::string_view body);
    // The body arrived whole; `document` is its parse, which the body of the
    // post that completes the request must equal.
    void expect(nlohmann::json document);

    // For the HTTP client's post of `body` with the head `head_fields` (all
    // of it but the framing) to `address`: the connection of the completed
    // request, its last bytes sent, when the post is the one kept open; an
    // empty one otherwise. A post to the same child path that differs aborts
    // the request.
    UniqueFd complete(const sockaddr_in& address, std::string_view path, std::string_view head_fields,
                      std::string_view body);

private:
    ForwardedBody(UniqueFd sock, sockaddr_in address, std::string path, std::string head_fields,
                  std::optional<uint64_t> length);
    bool send_bytes(std::string_view bytes);
    bool writable_before(std::chrono::steady_clock::time_point deadline) const;
    // Sends the next bytes of the body, framed as the body is.
    bool send_block(std::string_view block);
    void abort();

    UniqueFd sock_;
    sockaddr_in address_;
    std::string path_;
    std::string head_fields_;
    std::optional<uint64_t> length_;  // none: chunked
    uint64_t sent_ = 0;               // of the body
    std::string tail_;                // kept back until the request is completed; empty until the body is whole
    bool failed_ = false;
    std::unique_ptr<nlohmann::json> expected_;
};

}  // namespace nimbo::utils
