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
#include <vector>

typedef void CURL;

namespace nimbo::utils {

using HttpHeaders = std::map<std::string, std::string>;

struct HttpResponse {
    int32_t status_code = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased, last occurrence wins
    int32_t curl_code = 0;                       // filled by post_stream only
    std::string error;                           // filled by post_stream only
};

struct MultipartField {
    std::string name;
    std::string data;          // sent with its exact length
    std::string filename;      // omitted when empty
    std::string content_type;  // omitted when empty
};

// Cancellation input of a call; owns nothing.
struct HttpRequestCancel {
    std::atomic<bool>* cancelled = nullptr;
    std::function<bool()> should_cancel;

    // A throwing should_cancel counts as a request to stop.
    bool should_abort() const;
};

enum HttpSecurityPolicy : int {
    HttpsOnly = 0,      // remote services
    PlainHttpOnly = 1,  // loopback children; redirects never followed
    HttpAndHttps = 2,   // user-configured endpoints that allow plain HTTP
};

class HttpClientException : public std::runtime_error {
public:
    HttpClientException(int32_t code, const std::string& message) : std::runtime_error(message), curl_code(code) {}
    int32_t curl_code;
};

class HttpClientCancellationException : public HttpClientException {
public:
    explicit HttpClientCancellationException(const std::string& message) : HttpClientException(42, message) {}
};

struct DownloadOptions {
    int32_t max_retries = 5;
    int32_t retry_delay_ms = 1000;
    int32_t max_retry_delay_ms = 60000;
    bool resume = true;
    int32_t low_speed_limit = 0;
    int32_t low_speed_time = 0;
    int32_t connect_timeout = 30;
    int32_t stall_timeout = 0;  // -1 off; below 1 the process-wide default timeout
    bool range_on_fresh_retry = true;
    bool always_range = false;
    std::string expected_hash;            // "algo:hex" or bare hex; empty = no check
    std::string expected_hash_algorithm;  // used when expected_hash has no prefix
};

struct ExpectedHash {
    std::string algorithm;  // "sha256", "sha1" or "git-sha1"
    std::string value;      // lower-case hex
    bool valid() const { return !algorithm.empty() && !value.empty(); }
};

struct DownloadResult {
    bool success = false;
    bool cancelled = false;
    std::string error;
    std::string curl_error;
    int32_t curl_code = 0;
    int32_t http_status = 0;
    int64_t bytes_downloaded = 0;
    int64_t content_length = 0;
    bool resumable = false;
    bool disk_full = false;
    bool permanent = false;
    // The partial file is not a prefix of the remote file (it is longer than
    // the remote): it must be thrown away and the download started over.
    bool discard_partial = false;
    // Strong ETag, else Last-Modified, of the answer that delivered the body;
    // sent as If-Range on a resume so that a changed remote is never spliced.
    std::string validator;
};

struct FileHashResult {
    bool ok = false;
    std::string actual;
    std::string error;
};

// (bytes_done, bytes_total) -> false to cancel.
using DownloadProgressFn = std::function<bool(int64_t, int64_t)>;

class HttpClient {
public:
    static std::atomic<int32_t> default_timeout;      // seconds
    static std::atomic<int64_t> download_rate_limit;  // bytes per second, 0 = none
    static std::atomic<bool> shutdown_requested;      // stops running downloads
    static std::mutex download_mutex;                 // serialises attempts while a rate limit is set

    // Headers that carry credentials never travel past a redirect to another
    // origin: Authorization, Proxy-Authorization, Cookie, x-api-key and any
    // name listed in secret_headers (any letter case). A failed transfer
    // throws a runtime error, a cancelled one HttpClientCancellationException.
    static HttpResponse get(const std::string& url, const HttpHeaders& headers = {}, int timeout_seconds = 0,
                            HttpSecurityPolicy policy = HttpsOnly, size_t max_body_bytes = 0,
                            const HttpRequestCancel& cancel = {}, bool follow_redirects = true,
                            const std::vector<std::string>& secret_headers = {});
    static HttpResponse fetch(const std::string& url, const HttpHeaders& headers, int timeout_seconds,
                              HttpSecurityPolicy policy, size_t max_body_bytes, const HttpRequestCancel& cancel,
                              bool follow_redirects, bool headers_only,
                              const std::vector<std::string>& secret_headers = {});

    static HttpResponse post(const std::string& url, const std::string& body, const HttpHeaders& headers = {},
                             int timeout_seconds = 0, HttpSecurityPolicy policy = HttpsOnly,
                             const HttpRequestCancel& cancel = {});

    static HttpResponse post_multipart(const std::string& url, const std::vector<MultipartField>& fields,
                                       int timeout_seconds = 0, HttpSecurityPolicy policy = HttpsOnly,
                                       const HttpRequestCancel& cancel = {});

    // Returns normally when the transfer ends, when on_chunk refuses a block
    // (curl code 23) or when should_cancel stops it (42). A transfer cut short
    // by the peer (18, 56) or any other failure throws a runtime error
    // "CURL error: ...".
    static HttpResponse post_stream(const std::string& url, const std::string& body,
                                    const std::function<bool(const char*, size_t)>& on_chunk,
                                    const HttpHeaders& headers = {}, int idle_timeout_seconds = 0,
                                    const std::function<void(int)>& on_status = {},
                                    HttpSecurityPolicy policy = HttpsOnly,
                                    const std::function<bool()>& should_cancel = {},
                                    std::map<std::string, std::string>* response_headers = nullptr);

    static bool is_reachable(const std::string& url, int timeout_seconds, HttpSecurityPolicy policy = HttpsOnly,
                             bool accept_redirect = false);

    static DownloadResult download_file(const std::string& url, const std::string& destination,
                                        const DownloadProgressFn& progress = {}, const HttpHeaders& headers = {},
                                        const DownloadOptions& options = {}, HttpSecurityPolicy policy = HttpsOnly,
                                        const HttpRequestCancel& cancel = {});

    // One transfer into the partial file. if_range, when set and the attempt
    // resumes, is sent as If-Range.
    static DownloadResult download_attempt(const std::string& url, const std::string& partial_path,
                                           int64_t resume_offset, const DownloadProgressFn& progress,
                                           const HttpHeaders& headers, const DownloadOptions& options,
                                           bool request_range, HttpSecurityPolicy policy,
                                           const HttpRequestCancel& cancel, const std::string& if_range = {});

    static FileHashResult verify_file_hash(const std::string& path, const ExpectedHash& expected);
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
