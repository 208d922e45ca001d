#pragma once
// The front's record of one request, made by the connection it arrived on,
// and the client identity read from its headers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/front/byte_range.h"
#include "server/telemetry/inference_span.h"

namespace httplib {
struct Request;
}  // namespace httplib

namespace nimbo {

class RuntimeConfig;
struct FrontRefusal;

// What the front keeps of one request, from its head to its answer's log
// record: the connection it arrived on makes a fresh one for each request
// (ConnectionStream::request_record), and the library's callbacks, which are
// handed only the request and the response, reach it through Serving. A
// request that came through no connection (made in process, or by a test)
// has one of its own for its route's life.
struct RequestContext {
    // Header value first, then the header name.
    std::pair<std::string, std::string> forwarded_session_header;
    // The request body limit (bytes) that the body outgrew while it arrived
    // (a chunked body), so the error answer is a 413; 0 when it did not.
    uint64_t body_limit_exceeded = 0;
    // The one byte range the answer is cut by (see requested_range); set by the
    // front before the request is routed.
    std::optional<ByteRange> range;
    // The Host header an absolute-form target's authority replaced (RFC 9112
    // 3.2.2), which must pass the checks of a Host too; set by the front
    // before the request is routed, empty when none was replaced.
    std::string replaced_host;
    // Why the request got its error answer, as the answer's one log record
    // (its request line and status) says it; empty when nothing said why.
    // Cleared once the record is written.
    std::string failure;
    // That record is written: a route that writes it spares the front's.
    bool failure_logged = false;
    // The front's answer to the request in place of its route's, given at the
    // library's 100-continue step; null for a request that is served.
    const FrontRefusal* refusal = nullptr;
    // The request's Authorization and X-Api-Key values as the client sent
    // them (RequestFraming's), for the key checks: the library hands every
    // field value on percent-decoded. Kept by the front from a head it read,
    // for the request the library parsed from it (`request`); any other
    // request's own fields stand.
    struct SentKeys {
        const httplib::Request* request = nullptr;
        std::optional<std::string> authorization;
        std::optional<std::string> api_key;
    } sent_keys;
    // What the request's spans read (trace context, session, key, arrival):
    // left by the request middleware, taken into the request's call record by
    // the route framework.
    telemetry::RequestTelemetryContext telemetry;

    // Makes `record` the calling thread's for the scope's life: the front
    // opens one while the library serves the request.
    class Serving {
    public:
        explicit Serving(RequestContext& record);
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        RequestContext* outer_;
    };
    // The record of the request the calling thread serves; null outside any
    // Serving scope. Read by the library's callbacks (the middleware, the
    // range of the answer, the route framework) and by note_request_failure.
    static RequestContext* serving();
};

// Notes why the calling thread's request fails, as an excerpt: the request's
// one log record names it, at the level its status calls for, in place of a
// record of its own. Outside any request's record nothing reads it.
void note_request_failure(std::string_view why);

struct ClientIdentity {
    std::string session_id;
    std::string session_header;
    std::string client_id;
    std::string client_header;
};

const std::vector<std::string>& default_session_headers();
const std::vector<std::string>& default_client_headers();

// The settings record_request_context reads: whether to trust an incoming
// traceparent and the configured session and client header names. They are
// read from the configuration (none: the defaults) again only once its
// generation has changed, each thread keeping its own copy.
class RequestContextSettings {
public:
    struct Values {
        bool trust_incoming_trace_context = false;
        std::vector<std::string> session_names;
        std::vector<std::string> client_names;
    };

    explicit RequestContextSettings(const RuntimeConfig* config);

    // The values in force for the calling thread's next request.
    const Values& current() const;

private:
    const RuntimeConfig* config_;
    // Unique per object, so a thread's copy never passes for that of another
    // object that took this one's address.
    uint64_t id_;
};

// Resets and fills the record's telemetry values (their api_key is left
// empty for the authentication step to fill) and its forwarded session
// header, each header value made valid UTF-8.
void record_request_context(const RequestContextSettings& settings, const httplib::Request& request,
                            RequestContext& record);

ClientIdentity resolve_client_identity(const httplib::Request& request, const std::vector<std::string>& session_names,
                                       const std::vector<std::string>& client_names);

// The first of `configured` (names in any case, blanks around them ignored),
// else of `defaults` (lower-case names), whose header has a value that is not
// blank. Returns the value and the header name, both empty when nothing
// matched. Header values are taken as valid UTF-8 (every other byte becomes
// U+FFFD): they end in spans, whose encoders and collectors refuse anything else.
std::pair<std::string, std::string> find_identity_header(const httplib::Request& request,
                                                         const std::vector<std::string>& configured,
                                                         const std::vector<std::string>& defaults);

std::pair<std::string, std::string> forwarded_session_header(const httplib::Request& request);

// W3C trace context; the outputs are untouched when the text is refused.
bool parse_traceparent(const std::string& text, std::string& trace_id, std::string& parent_id);

}  // namespace nimbo
