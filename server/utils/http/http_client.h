#pragma once
// Outbound HTTP over libcurl's easy interface: plain requests, streamed posts,
// reachability probes and verified, resumable file downloads. Every call owns
// its handle for the duration of the call; nothing but the process-wide values
// below is shared between calls.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/service_errors.h"
#include "server/utils/http/held_answers.h"

typedef void CURL;

namespace nimbo::utils {

class LongStrings;

using HttpHeaders = std::map<std::string, std::string>;

struct HttpResponse {
    int32_t status_code = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased, last occurrence wins
    int32_t curl_code = 0;                       // filled by post_stream only
    std::string error;                           // filled by post_stream only
    // The body's bytes against the call's budget, given back with the response.
    HeldAnswerBytes held{};
};

struct MultipartField {
    std::string name{};
    std::string data{};          // sent with its exact length
    std::string filename{};      // omitted when empty
    std::string content_type{};  // omitted when empty
    // Sent in place of data when it points anywhere: bytes the caller keeps
    // until the call returns, so a large part is never copied.
    std::string_view borrowed{};
};

// Cancellation input of a call; owns nothing.
struct HttpRequestCancel {
    std::atomic<bool>* cancelled = nullptr;
    std::function<bool()> should_cancel{};
    // A socket whose peer has closed its sending side whenever should_cancel
    // says yes, or -1: a transfer that watches it for that hang-up while it
    // waits asks should_cancel only once it shows.
    int hangup_fd = -1;
    // A descriptor that turns readable once `cancelled` is set (a
    // CancelSignal's), or -1: a transfer that watches it while it waits
    // looks at the flag only when it wakes; without one, every so often.
    int cancel_fd = -1;

    // A throwing should_cancel counts as a request to stop.
    bool should_abort() const;
};

// `inner` laid over `outer`: inner's flag (with its descriptor) and its
// callback (with its socket), each where inner has one, else outer's. A
// record that only adds a flag (a load's, an MCP call's) keeps its caller's
// connection check, and one that only adds a check keeps its caller's flag.
HttpRequestCancel overlay_cancel(const HttpRequestCancel& outer, HttpRequestCancel inner);

// The cancellation input a route or job hands down to a transfer.
using CancelToken = HttpRequestCancel;

enum HttpSecurityPolicy : int {
    HttpsOnly = 0,      // remote services
    PlainHttpOnly = 1,  // loopback children; redirects never followed
    HttpAndHttps = 2,   // user-configured endpoints that allow plain HTTP
};

// A failed transfer with libcurl's code, as `get` throws it: Network, or
// Cancelled for a transfer its caller stopped (CURLE_ABORTED_BY_CALLBACK).
class HttpTransferError : public NimboException {
public:
    HttpTransferError(int32_t code, const std::string& message);
    int32_t curl_code;
};

// A failed transfer as `post`, `post_multipart` and `post_stream` throw it,
// and a cancelled one from any of them.
class HttpClientException : public HttpTransferError {
public:
    using HttpTransferError::HttpTransferError;
};

class HttpClientCancellationException : public HttpClientException {
public:
    // Its code is CURLE_ABORTED_BY_CALLBACK.
    explicit HttpClientCancellationException(const std::string& message);
};

// A `get` whose body went past GetOptions::max_body_bytes:
// "response body is larger than <limit> bytes".
class HttpResponseTooLargeException : public NimboException {
public:
    explicit HttpResponseTooLargeException(size_t limit);
    // A body that would take the answers its budget holds together past the
    // bound: "response body would take the answers held together past <bound> bytes".
    static HttpResponseTooLargeException past_budget(const HeldAnswerBudget& budget);

private:
    explicit HttpResponseTooLargeException(const std::string& message);
};

// The code names a child connection that was refused, gave nothing or was cut
// short (could not connect, got nothing, partial file, send or receive
// error): a child killed while a request goes out fails its send before its
// exit shows.
bool is_lost_connection_code(int32_t curl_code);

// Options of `get` and `fetch`; the defaults make an HTTPS GET that follows
// redirects, with the default timeout and no body limit.
struct GetOptions {
    HttpHeaders headers{};
    int timeout_s = 0;  // whole transfer: -1 none, 0 or below the default timeout
    HttpSecurityPolicy policy = HttpsOnly;
    size_t max_body_bytes = 0;  // 0 = no limit; a longer final body throws
    // Null, or the budget the body's bytes are held against while the response
    // lives (HttpResponse::held); a body that would pass its bound throws
    // HttpResponseTooLargeException::past_budget.
    HeldAnswerBudget* budget = nullptr;
    HttpRequestCancel cancel{};
    bool follow_redirects = true;  // at most 5 hops; never under PlainHttpOnly
    // More header names that carry credentials (see HttpClient::get).
    std::vector<std::string> secret_headers{};
};

// Options of `post`.
struct PostOptions {
    // Sent after "Content-Type: application/json", which is left out when one
    // of them names a content type (any letter case).
    HttpHeaders headers{};
    // Sent in place of `headers` when set: headers the caller keeps unchanged
    // until the call returns, such as a child's, formed once per start.
    const HttpHeaders* shared_headers = nullptr;
    int timeout_s = 0;  // as GetOptions::timeout_s
    HttpSecurityPolicy policy = HttpsOnly;
    HttpRequestCancel cancel{};
    size_t max_body_bytes = 0;           // as GetOptions::max_body_bytes
    HeldAnswerBudget* budget = nullptr;  // as GetOptions::budget; not asked with kept_body_bytes
    // Above 0: only the body's first so many bytes are read and kept, the
    // rest not waited for, for a caller that needs no more than the status and
    // an excerpt; max_body_bytes is then not asked.
    size_t kept_body_bytes = 0;
    // False for a caller that reads none of the reply's headers: a plain-HTTP
    // child's reply then leaves HttpResponse::headers empty.
    bool reply_headers = true;
    // The long strings whose stand-ins the body may carry (a request's, kept
    // in its text): the body goes out with each string in its stand-in's
    // place. Null: the body goes as it is.
    const LongStrings* long_strings = nullptr;

    const HttpHeaders& sent_headers() const { return shared_headers ? *shared_headers : headers; }
};

// Options of `post_multipart`, which sends no headers of its own choosing.
struct MultipartOptions {
    HttpHeaders headers{};  // sent besides the form's own content type
    int timeout_s = 0;      // as GetOptions::timeout_s
    HttpSecurityPolicy policy = HttpsOnly;
    HttpRequestCancel cancel{};
    size_t max_body_bytes = 0;           // as GetOptions::max_body_bytes
    HeldAnswerBudget* budget = nullptr;  // as GetOptions::budget
};

// Options of `post_stream`; there is no overall time limit.
struct StreamOptions {
    HttpHeaders headers{};  // as PostOptions::headers
    // The transfer stops when less than one byte per second arrives for this
    // long: -1 never, 0 or below the default timeout.
    int idle_timeout_s = 0;
    // Called once with the status, before the first chunk; not at all for an empty body.
    std::function<void(int)> on_status{};
    HttpSecurityPolicy policy = HttpsOnly;
    std::function<bool()> should_cancel{};      // true, or a throw, stops the transfer
    HttpHeaders* response_headers = nullptr;    // filled with the response's headers when set
    const LongStrings* long_strings = nullptr;  // as PostOptions::long_strings
};

// (bytes_done, bytes_total) -> false to cancel.
using DownloadProgressFn = std::function<bool(int64_t, int64_t)>;

// The settings of one download; the defaults make an HTTPS download with five
// retries, resume and stall detection, without a hash check.
struct DownloadOptions {
    // bytes_done counts from the start of the file, resumed bytes included;
    // bytes_total is the announced length plus the resume offset, 0 when none
    // was announced. Only the file's bytes count: while an error page or a
    // redirect arrives, only the resumed bytes are done and nothing is
    // announced. May be empty.
    DownloadProgressFn progress{};
    HttpHeaders headers{};  // dropped for good after a redirect to another origin
    HttpSecurityPolicy policy = HttpsOnly;
    HttpRequestCancel cancel{};
    int32_t max_retries = 5;  // at most max_retries + 1 attempts
    int32_t retry_delay_ms = 1000;
    int32_t max_retry_delay_ms = 60000;
    bool resume = true;
    int32_t low_speed_limit = 0;  // bytes per second
    int32_t low_speed_time = 0;   // seconds; 0 disables the low-speed rule
    int32_t connect_timeout = 30;
    int32_t stall_timeout = 0;  // -1 off; below 1 the process-wide default timeout
    bool range_on_fresh_retry = true;
    bool always_range = false;
    std::string expected_hash{};            // "algo:hex" or bare hex; empty = no check
    std::string expected_hash_algorithm{};  // used when expected_hash has no prefix
};

// Where one attempt starts; download_file derives it from the partial file.
struct AttemptStart {
    int64_t resume_offset = 0;   // bytes already in the partial file; above 0 asks for the rest
    bool request_range = false;  // at offset 0, ask for the range "0-"
    std::string if_range{};      // sent as If-Range when resuming and not empty
};

struct ExpectedHash {
    std::string algorithm;  // "sha256", "sha1" or "git-sha1"
    std::string value;      // lower-case hex
    bool valid() const { return !algorithm.empty() && !value.empty(); }
};

// How a download, or one attempt of it, ended.
enum class DownloadOutcome {
    // Of a download: the file is in place, verified when a hash was expected.
    // Of an attempt: a 2xx answer delivered the body, or a 416 proved the
    // partial file complete.
    Success,
    Cancelled,  // the caller's cancellation, the progress callable or shutdown; the partial file stays
    Failed,     // any other failure; an attempt that failed so is retried from scratch
    Resumable,  // interrupted with data in the partial file, which a later attempt continues
    DiskFull,   // the target volume is full; not retried, the partial file stays
    Permanent,  // a retry cannot help (bad URL, unsupported protocol, refused redirect)
    // Of an attempt: the partial file is not a prefix of the remote file (it is
    // longer than the remote), so it is thrown away and the download started over.
    DiscardPartial,
};

struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::Failed;
    std::string error;       // empty on success
    std::string curl_error;  // libcurl's text for curl_code
    int32_t curl_code = 0;   // of the last attempt
    int32_t http_status = 0;
    int64_t bytes_downloaded = 0;  // by the last attempt; 0 when the file was already present
    int64_t content_length = 0;    // announced by the last response, 0 when none
    // Strong ETag, else Last-Modified, of the answer that delivered the body;
    // sent as If-Range on a resume so that a changed remote is never spliced.
    std::string validator;

    bool succeeded() const { return outcome == DownloadOutcome::Success; }
};

struct FileHashResult {
    bool ok = false;
    std::string actual;
    std::string error;
};

class HttpClient {
public:
    static std::atomic<int32_t> default_timeout;      // seconds
    static std::atomic<int64_t> download_rate_limit;  // bytes per second, 0 = none
    static std::atomic<bool> shutdown_requested;      // stops running downloads
    static std::mutex download_mutex;                 // serialises attempts while a rate limit is set

    // Headers that carry credentials never travel past a redirect to another
    // origin: Authorization, Proxy-Authorization, Cookie, x-api-key and any
    // name listed in secret_headers (any letter case). A failed transfer
    // throws HttpTransferError, a cancelled one HttpClientCancellationException,
    // a body past the limit HttpResponseTooLargeException.
    static HttpResponse get(const std::string& url, const GetOptions& options = {});
    // `get` that, with headers_only, asks for the headers alone (no body).
    static HttpResponse fetch(const std::string& url, const GetOptions& options, bool headers_only);

    // 4xx and 5xx answers are returned, as from get. A failed transfer throws
    // HttpClientException with libcurl's code.
    static HttpResponse post(const std::string& url, const std::string& body, const PostOptions& options = {});

    // One form part per field, in order; failures as from post.
    static HttpResponse post_multipart(const std::string& url, const std::vector<MultipartField>& fields,
                                       const MultipartOptions& options = {});

    // Returns normally when the transfer ends, when on_chunk refuses a block
    // (CURLE_WRITE_ERROR) or when should_cancel stops it
    // (CURLE_ABORTED_BY_CALLBACK). A transfer cut short by the peer
    // (CURLE_PARTIAL_FILE, CURLE_RECV_ERROR) or any other failure throws
    // HttpClientException "CURL error: ..." with libcurl's code.
    static HttpResponse post_stream(const std::string& url, const std::string& body,
                                    const std::function<bool(const char*, size_t)>& on_chunk,
                                    const StreamOptions& options = {});

    // Closes the kept-alive connections to a child on this loopback port; a
    // child about to be stopped would otherwise wait on them as it ends. The
    // port keeps four again.
    static void close_idle_connections(int port);
    // How the child on this loopback port keeps its connections: `limit` idle
    // kept-alive ones (at least one; four until set), each tying one of its
    // HTTP threads; with `closes_streams`, the child closes the connection of
    // every streamed reply after its last chunk (llama-server does), so such a
    // connection is never kept, whenever its close arrives. What was kept
    // there is closed.
    struct IdleKeeping {
        size_t limit = 4;
        bool closes_streams = false;
    };
    static void keep_idle_connections(int port, IdleKeeping keeping);
    // Replaces the connections of the streamed replies this thread read since
    // its last call that their children closed (or that a child which closes
    // streams had), each while its child keeps room for it, so the next post
    // finds one open. For a thread that has sent its reply.
    static void replace_closed_stream_connections();

    // One GET with a total timeout (0 = none): true for 200, or for any 3xx
    // with accept_redirect. Never throws.
    static bool is_reachable(const std::string& url, int timeout_seconds, HttpSecurityPolicy policy = HttpsOnly,
                             bool accept_redirect = false);

    // Downloads into destination + ".partial", resuming, retrying and checking
    // the hash as the options say, then moves it onto the destination. An
    // existing destination (that passes the check) succeeds without a
    // transfer. Reports through the result; throws only when a file-system
    // query or removal fails unexpectedly.
    static DownloadResult download_file(const std::string& url, const std::string& destination,
                                        const DownloadOptions& options = {});

    // One transfer into the partial file, from where `start` says; progress is
    // reported as download_file reports it (from the start of the file).
    static DownloadResult download_attempt(const std::string& url, const std::string& partial_path,
                                           const DownloadOptions& options, const AttemptStart& start);

    // An empty expectation passes without reading the file; a failed check is logged.
    static FileHashResult verify_file_hash(const std::string& path, const ExpectedHash& expected);
    // Parses the pair as parse_expected_hash does; on false error_out says why.
    static bool verify_file_against_hash(const std::string& path, const std::string& algorithm,
                                         const std::string& expected_hash, std::string& error_out);
};

bool apply_http_security_policy(CURL* handle, HttpSecurityPolicy policy, bool follow_redirects);

ExpectedHash parse_expected_hash(const DownloadOptions& options);

// scheme://host:port with defaults filled in; empty when the URL has no scheme.
std::string url_origin(const std::string& url);

// -1 -> 0 (no limit), 0 or below -> default_timeout, positive unchanged.
int resolve_timeout_seconds(int timeout_seconds);

}  // namespace nimbo::utils
