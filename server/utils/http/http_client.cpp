/*
 * Makes HTTP requests with libcurl and turns their outcomes into responses or exceptions. A
 * request gets an easy handle, a protocol policy, headers and a timeout, then runs either as one
 * blocking call or on a multi handle that asks a cancel test often, while callbacks fill a header
 * map and a bounded body. Plain and streamed posts are first offered to a loopback path and use
 * libcurl when it returns nothing. GETs follow redirects by hand, one transfer per hop on the same
 * handle. Callbacks get bare pointers, so whatever they write into must outlive the transfer.
 */
#include "server/utils/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "server/utils/http/http_client_internal.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/lifetime/blocking_region.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

// In seconds; resolve_timeout_seconds falls back to it when a call names no timeout of its own.
std::atomic<int32_t> HttpClient::default_timeout{300};
std::atomic<int64_t> HttpClient::download_rate_limit{0};
std::atomic<bool> HttpClient::shutdown_requested{false};
std::mutex HttpClient::download_mutex;

namespace {

constexpr const char* kTag = "HttpClient";
constexpr long kConnectTimeoutSeconds = 30;

// libcurl keeps global state that must be set up once before threads race for it.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// The error kind tells a caller's own stop (Cancelled) from a failure of the network; the exact
// libcurl code stays readable in curl_code.
HttpTransferError::HttpTransferError(int32_t code, const std::string& message)
    : NimboException(code == CURLE_ABORTED_BY_CALLBACK ? ErrorKind::Cancelled : ErrorKind::Network, message),
      curl_code(code) {}

HttpClientCancellationException::HttpClientCancellationException(const std::string& message)
    : HttpClientException(CURLE_ABORTED_BY_CALLBACK, message) {}

HttpResponseTooLargeException::HttpResponseTooLargeException(size_t limit)
    : HttpResponseTooLargeException("response body is larger than " + std::to_string(limit) + " bytes") {}

HttpResponseTooLargeException::HttpResponseTooLargeException(const std::string& message)
    : NimboException(ErrorKind::Network, message) {}

HttpResponseTooLargeException HttpResponseTooLargeException::past_budget(const HeldAnswerBudget& budget) {
    return HttpResponseTooLargeException("response body would take the answers held together past " +
                                         std::to_string(budget.max_total_held_bytes()) + " bytes");
}

// The connection could not be made or broke off during the exchange. A timeout and a cancellation
// are not among these codes.
bool is_lost_connection_code(int32_t curl_code) {
    return curl_code == CURLE_COULDNT_CONNECT || curl_code == CURLE_GOT_NOTHING || curl_code == CURLE_PARTIAL_FILE ||
           curl_code == CURLE_SEND_ERROR || curl_code == CURLE_RECV_ERROR;
}

namespace http_detail {

void ensure_curl_global() {
    // A function-local static is initialised once even when several threads arrive together: the
    // others wait here until the first has finished.
    static CurlGlobal global;
    (void)global;
}

CurlSlist build_header_list(const std::vector<std::string>& lines) {
    CurlSlist list;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        // On failure libcurl returns null and leaves the old list as it was, so `list` still owns
        // it and frees it when this throws.
        if (!next) throw std::runtime_error("Failed to build request headers");
        // For a list that is not empty the append returns the same head pointer. Without the
        // release, reset would free the very list it is about to hold.
        list.release();
        list.reset(next);
    }
    return list;
}

// Both parts are views into `line` and live no longer than it does. "Content-Type: text/html \r\n"
// gives the name "Content-Type" and the value "text/html"; "X-Empty:" gives an empty value, and a
// line with no colon gives nullopt. The name is not trimmed.
std::optional<HeaderLine> split_header_line(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    size_t begin = colon + 1;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    size_t end = line.size();
    while (end > begin &&
           (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    return HeaderLine{.name = line.substr(0, colon), .value = line.substr(begin, end - begin)};
}

void collect_header_line(const char* data, size_t length, std::map<std::string, std::string>& headers) {
    const std::string_view line(data, length);
    const std::optional<HeaderLine> header = split_header_line(line);
    if (!header) {
        // A status line starts another response on the same transfer or handle, such as the final
        // one after an interim 100 or the next redirect hop. Clearing here keeps a Location of an
        // earlier response from being taken for the current one's.
        if (line.starts_with("HTTP/")) headers.clear();
        return;
    }
    // Names are stored in lower case, so look-ups must use lower case too. When a header comes
    // twice, the later value replaces the earlier one.
    headers.insert_or_assign(to_lower(header->name), std::string(header->value));
}

// Adds one piece of the body, or records in `overflow` why it was refused. On false, body_callback
// reports zero bytes taken, which makes libcurl end the transfer with CURLE_WRITE_ERROR.
bool GatheredBody::append(const char* data, size_t length) {
    if (limit != 0 && body->size() + length > limit) {
        // Fills the body up to exactly the limit: with a limit of 10, 8 bytes gathered and 5
        // arriving, 2 more are kept. The subtraction cannot wrap, since no piece is added that
        // would take the body past the limit.
        if (keeps_head) body->append(data, limit - body->size());
        overflow = BodyOverflow::PastLimit;
        return false;
    }
    // The budget is charged before the bytes are stored, so a refused piece takes no memory and
    // earlier pieces stay charged until the holder releases them.
    if (held && !held->take(length)) {
        overflow = BodyOverflow::PastBudget;
        return false;
    }
    body->append(data, length);
    return true;
}

// Lets a body be refused by its announced length, before its bytes are read. A length equal to the
// limit is still accepted, a limit of 0 is no bound, and a body whose head is kept is not refused,
// because its first bytes are wanted.
bool GatheredBody::refuses_announced(uint64_t length) {
    if (limit == 0 || keeps_head || length <= limit) return false;
    overflow = BodyOverflow::PastLimit;
    return true;
}

// Throws nothing for a body cut at its limit when its head was asked for: the shortened body is
// then the answer. `held` can be dereferenced for PastBudget, because append sets that value only
// after a take on it failed.
void GatheredBody::throw_overflow() const {
    if (overflow == BodyOverflow::PastBudget) throw HttpResponseTooLargeException::past_budget(*held->budget());
    if (overflow == BodyOverflow::PastLimit && !keeps_head) throw HttpResponseTooLargeException(limit);
}

// Other 3xx statuses, such as 304, carry no redirect to follow and are returned to the caller as
// the answer.
bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares names without regard to case: the fixed set first, then the names the caller declared
// secret. hop_header_lines relies on it to decide what may leave the first origin.
bool is_credential_header(const std::string& name, const std::vector<std::string>& secret_headers) {
    static const std::set<std::string> kCredentials = {"authorization", "proxy-authorization", "cookie", "x-api-key"};
    std::string lowered = to_lower(name);
    if (kCredentials.count(lowered)) return true;
    for (const auto& secret : secret_headers)
        if (to_lower(secret) == lowered) return true;
    return false;
}

}  // namespace http_detail

using namespace http_detail;

namespace {

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    if (headers) collect_header_line(data, size * count, *headers);
    // Returning any other number than the bytes offered would make libcurl fail the transfer, so
    // lines that are ignored count as taken too.
    return size * count;
}

// What body_callback writes into. libcurl gets its address, so it must stay in place until the
// transfer is over.
struct BodySink {
    GatheredBody gathered;
    // Set while redirects are followed by hand: the body of a hop that will be
    // followed is not the answer and must not count against the limit.
    CURL* following = nullptr;
    const std::map<std::string, std::string>* headers = nullptr;  // of the current response
};

// libcurl resolves the redirect target only once the transfer is over, so a
// hop is recognised by its status and its Location header.
bool is_hop_to_follow(const BodySink& sink) {
    // The callback for body bytes runs after the response's header lines, so both the status and
    // the header map already describe this response.
    long status = 0;
    curl_easy_getinfo(sink.following, CURLINFO_RESPONSE_CODE, &status);
    if (!is_followed_status(status) || !sink.headers) return false;
    auto location = sink.headers->find("location");
    return location != sink.headers->end() && !location->second.empty();
}

size_t body_callback(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    // Claims the bytes as taken but drops them. The transfer ends normally, and fetch can go on to
    // the next hop however long the redirect's own page is.
    if (sink->following && is_hop_to_follow(*sink)) return n;
    return sink->gathered.append(data, n) ? n : 0;
}

// Without a write function libcurl would print the body to standard output.
size_t discard_callback(char*, size_t size, size_t count, void*) { return size * count; }

int cancel_progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const HttpRequestCancel*>(user);
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // throw_curl turns into a cancellation.
    return cancel->should_abort() ? 1 : 0;
}

void install_cancel(CURL* curl, const HttpRequestCancel& cancel) {
    // With nothing to ask, libcurl's progress reports stay switched off.
    if (!cancel.cancelled && !cancel.should_cancel) return;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, cancel_progress_callback);
    // libcurl keeps this pointer, so `cancel` must outlive the transfer and not be a temporary.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
    // Despite its name this must be 0 for the progress function to be called at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

CurlHandle new_handle() {
    ensure_curl_global();
    CurlHandle curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Failed to initialize CURL");
    return curl;
}

void require_policy(CurlHandle& curl, HttpSecurityPolicy policy, bool follow) {
    if (!apply_http_security_policy(curl.get(), policy, follow)) {
        // The handle is freed before the throw, so no request can go out on it with a policy only
        // partly applied.
        curl.reset();
        throw std::runtime_error("Failed to apply HTTP security policy");
    }
}

std::string curl_message(CURLcode code) { return std::string("CURL error: ") + curl_easy_strerror(code); }

// `post` and `post_multipart` throw HttpClientException, `get` its base: only
// a cancellation is an HttpClientException there.
[[noreturn]] void throw_curl(CURLcode code, bool post = true) {
    // Tested before `post`, so a cancellation has the same exception type whichever call it ends.
    if (code == CURLE_ABORTED_BY_CALLBACK) throw HttpClientCancellationException(curl_message(code));
    if (!post) throw HttpTransferError(static_cast<int32_t>(code), curl_message(code));
    throw HttpClientException(static_cast<int32_t>(code), curl_message(code));
}

std::vector<std::string> header_lines(const HttpHeaders& headers, bool json_default) {
    std::vector<std::string> lines;
    if (json_default) {
        // A Content-Type given by the caller, in any letter case, replaces the JSON default
        // instead of being sent next to it.
        bool has_type = std::any_of(headers.begin(), headers.end(),
                                    [](const auto& h) { return equals_lower(h.first, "content-type"); });
        if (!has_type) lines.emplace_back("Content-Type: application/json");
    }
    for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    return lines;
}

// 0 when no response arrived, for instance after a failed connect.
int32_t response_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int32_t>(status);
}

// Sets the protocol lists, preferring the string options of newer libcurl.
bool set_protocols(CURL* curl, bool redirects, const char* text, long mask) {
    // A libcurl without the string options refuses them at run time, and the masks are tried then.
    // `text` and `mask` must therefore name the same protocols.
    if (curl_easy_setopt(curl, redirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR, text) == CURLE_OK)
        return true;
        // Older libcurl only knows the bit masks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return curl_easy_setopt(curl, redirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS, mask) == CURLE_OK;
#pragma GCC diagnostic pop
}

// Joins one stream's callback to the caller's functions. They are pointed to, not copied, so they
// must live until the transfer ends.
struct StreamContext {
    const std::function<bool(const char*, size_t)>* on_chunk = nullptr;
    const std::function<void(int)>* on_status = nullptr;
    CURL* curl = nullptr;
    bool status_sent = false;
};

// Hands each piece to on_chunk as it arrives; nothing is gathered. A false from on_chunk, a
// missing on_chunk or an exception returns 0, which ends the transfer with CURLE_WRITE_ERROR.
size_t stream_write_callback(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (!ctx || !ctx->on_chunk || !*ctx->on_chunk) {
        LOG_ERROR(kTag) << "Callback data is null!";
        return 0;
    }
    size_t n = size * count;
    // An exception must not travel through libcurl's C frames, so it is logged and ends here.
    // post_stream then sees a write error and returns the response with that code in curl_code
    // instead of throwing.
    try {
        if (!ctx->status_sent) {
            // Set before the call, so on_status runs at most once even if it throws. It comes
            // before the first chunk, when the status is already known.
            ctx->status_sent = true;
            if (ctx->on_status && *ctx->on_status) (*ctx->on_status)(response_status(ctx->curl));
        }
        return (*ctx->on_chunk)(data, n) ? n : 0;
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Exception in stream callback: " << e.what();
    } catch (...) {
        LOG_ERROR(kTag) << "Unknown exception in stream callback";
    }
    return 0;
}

// How long a stream waits on a silent peer before it asks again whether to
// stop: libcurl alone asks only when bytes arrive or about once a second, and
// a client that left must free the child at once, not at the next token.
constexpr int kCancelPollMs = 50;

bool asks_to_cancel(const std::function<bool()>& should_cancel) {
    try {
        return should_cancel();
    } catch (...) {
        // A test that throws counts as a wish to stop, so a broken test cannot keep a transfer
        // running.
        return true;
    }
}

// A transfer waits on the network: the front's turn goes to other requests meanwhile.
CURLcode perform_waiting(CURL* curl) {
    const BlockingRegion waiting;
    return curl_easy_perform(curl);
}

// Runs the transfer on a multi handle of its own, so that `should_cancel` is
// asked after every pass and at least every kCancelPollMs. A stop it asks for
// ends the transfer as CURLE_ABORTED_BY_CALLBACK; the caller's cleanup of the
// easy handle then closes the half-done connection.
CURLcode perform_cancellable(CURL* curl, const std::function<bool()>& should_cancel) {
    CurlMulti multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
    // Declared after `multi`, so it runs first: the easy handle leaves the multi handle before
    // that one is cleaned up, on every way out of this function.
    ScopeExit detach([&] { curl_multi_remove_handle(multi.get(), curl); });
    for (int running = 1;;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
        // Looked at before the cancel test, so a transfer that has just finished keeps its own
        // result and is not reported as cancelled.
        if (running == 0) break;
        if (asks_to_cancel(should_cancel)) return CURLE_ABORTED_BY_CALLBACK;
        // Lives for one pass of the loop and covers only the poll. The cancel test and the write
        // callbacks, which run inside curl_multi_perform, are outside it; perform_waiting by
        // contrast covers the callbacks as well.
        const BlockingRegion waiting;
        if (curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    int left = 0;
    // That nothing is running any more does not tell whether the transfer succeeded; its code
    // comes with the DONE message. The code is copied out before `detach` removes the handle,
    // after which the message is no longer valid.
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    // Ended without a DONE message: reported as a failure, so that a missing result does not pass
    // for success.
    return CURLE_FAILED_INIT;
}

void set_common(CURL* curl, const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with many
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

// The body goes to `sink`, the headers to `response`; `cancel` may abort.
void set_collecting(CURL* curl, BodySink& sink, HttpResponse& response, const HttpRequestCancel& cancel) {
    // Bounds the connecting alone, and does so even when the request as a whole has no timeout.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    install_cancel(curl, cancel);
}

// The body as it goes out: with the send's long strings in place of their
// stand-ins, written into `storage`, else the body itself.
const std::string& body_to_send(const std::string& body, const LongStrings* strings, std::string& storage) {
    if (!long_strings_named_in(strings, body)) return body;
    storage = resolved_body_text(strings, body);
    return storage;
}

// `body` must outlive the transfer: libcurl does not copy it.
void set_post_body(CURL* curl, const std::string& body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body hold zero bytes, since libcurl would otherwise measure it as a
    // C string. The large variant also takes bodies past 2 GB.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

HttpResponse perform_collecting(CurlHandle& curl, const std::string& url, const std::vector<std::string>& lines,
                                int timeout_seconds, HttpSecurityPolicy policy, const HttpRequestCancel& cancel,
                                BodyBounds bounds = {}) {
    // Redirects are not followed here: a 3xx reply comes back to the caller with its status, and
    // the body is not sent to another place.
    require_policy(curl, policy, false);
    HttpResponse response;
    // The charge against the budget lives in the response, so the bytes stay counted for as long
    // as the caller keeps it.
    response.held = HeldAnswerBytes(bounds.budget);
    set_common(curl.get(), url);
    CurlSlist list = build_header_list(lines);
    if (list) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(resolve_timeout_seconds(timeout_seconds)));
    BodySink sink{.gathered = {.body = &response.body,
                               .limit = bounds.limit,
                               .keeps_head = bounds.keeps_head,
                               .held = bounds.budget ? &response.held : nullptr}};
    set_collecting(curl.get(), sink, response, cancel);
    // A test of the client's connection is asked every few milliseconds, not
    // only when libcurl reports progress (about once a second while the peer
    // is silent): a generation nobody waits for must stop at once.
    CURLcode code = cancel.should_cancel ? perform_cancellable(curl.get(), [&cancel] { return cancel.should_abort(); })
                                         : perform_waiting(curl.get());
    // Read before the handle is freed, since the status lives in it.
    response.status_code = response_status(curl.get());
    // The handle belongs to the caller and would outlive this function's locals. It is freed here,
    // while the header list and the sink it points to still exist.
    curl.reset();
    const GatheredBody& gathered = sink.gathered;
    // The write error is then the sink's own refusal at the limit, so the shortened body is
    // returned as a success. Any other code, such as a cancellation, still throws below.
    if (gathered.overflow != BodyOverflow::None && gathered.keeps_head && code == CURLE_WRITE_ERROR) return response;
    // Comes before the test of `code`: a body that is too large also ends in CURLE_WRITE_ERROR and
    // would otherwise be reported as a plain transfer failure.
    gathered.throw_overflow();
    if (code != CURLE_OK) throw_curl(code);
    return response;
}

// The caller's headers for one hop: credential headers only while the hops
// have stayed on the first origin.
std::vector<std::string> hop_header_lines(const GetOptions& options, bool credentials_allowed) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : options.headers)
        if (credentials_allowed || !is_credential_header(name, options.secret_headers))
            lines.push_back(name + ": " + value);
    return lines;
}

// The hops of one call share its timeout; 0 means none.
void set_time_left(CURL* curl, int timeout_seconds, std::chrono::steady_clock::time_point deadline) {
    if (timeout_seconds <= 0) {
        // Written out on each hop, because the handle is reused and keeps its options between
        // transfers.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
        return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a timeout of 5 s and 2 s spent on the first hop, the second gets about 3000 ms. Once
    // the deadline has passed the value is held at 1 ms, because libcurl reads 0 as no timeout.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
}

}  // namespace

bool HttpRequestCancel::should_abort() const {
    // The flag costs one atomic load and is asked before the caller's function, which may do more
    // work.
    if (cancelled && cancelled->load()) return true;
    if (should_cancel) {
        try {
            return should_cancel();
        } catch (...) {
            // As in asks_to_cancel, a test that throws stops the request.
            return true;
        }
    }
    return false;
}

// Fills the gaps of `inner` from `outer`. Each test is taken over together with its descriptor, so
// a descriptor is not paired with the other side's test. An `inner` with only should_cancel keeps
// that and its hangup_fd, and gains the outer flag and cancel_fd.
HttpRequestCancel overlay_cancel(const HttpRequestCancel& outer, HttpRequestCancel inner) {
    if (!inner.cancelled) {
        inner.cancelled = outer.cancelled;
        inner.cancel_fd = outer.cancel_fd;
    }
    if (!inner.should_cancel) {
        inner.should_cancel = outer.should_cancel;
        inner.hangup_fd = outer.hangup_fd;
    }
    return inner;
}

// Turns the callers' convention into libcurl's, where 0 means no limit: -1 gives 0, 0 or -5 gives
// the default (300 unless changed), and 10 stays 10.
int resolve_timeout_seconds(int timeout_seconds) {
    if (timeout_seconds == -1) return 0;
    if (timeout_seconds <= 0) return HttpClient::default_timeout.load();
    return timeout_seconds;
}

bool apply_http_security_policy(CURL* curl, HttpSecurityPolicy policy, bool follow_redirects) {
    if (curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) != CURLE_OK)
        return false;
    // The trust store: the system bundle, unless the conventional OpenSSL
    // variable names another one.
    if (std::string bundle = get_env("SSL_CERT_FILE"); !bundle.empty())
        if (curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str()) != CURLE_OK) return false;
    // Returns before the redirect options, so redirects stay off under this policy whatever
    // `follow_redirects` says.
    if (policy == PlainHttpOnly) {
        if (curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) return false;
        return set_protocols(curl, false, "HTTP", CURLPROTO_HTTP);
    }
    const bool both = policy == HttpAndHttps;
    const char* text = both ? "HTTP,HTTPS" : "HTTPS";
    const long mask = both ? CURLPROTO_HTTP | CURLPROTO_HTTPS : CURLPROTO_HTTPS;
    if (curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L) != CURLE_OK) return false;
    if (!set_protocols(curl, false, text, mask)) return false;
    if (follow_redirects) {
        if (curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) != CURLE_OK) return false;
        // Redirect targets are held to the same protocols as the first URL, so under the HTTPS
        // policy libcurl cannot be led to a plain HTTP address.
        if (!set_protocols(curl, true, text, mask)) return false;
    }
    return true;
}

HttpResponse HttpClient::get(const std::string& url, const GetOptions& options) { return fetch(url, options, false); }

HttpResponse HttpClient::fetch(const std::string& url, const GetOptions& options, bool headers_only) {
    CurlHandle curl = new_handle();
    // Redirects are followed here rather than by libcurl so that credential
    // headers can be withheld from every hop past a change of origin.
    require_policy(curl, options.policy, false);
    // fetch takes each hop as a transfer of its own, so the protocol list set above applies to
    // each redirect target just as to the first URL.
    const bool follow = options.follow_redirects && options.policy != PlainHttpOnly;
    const int timeout = resolve_timeout_seconds(options.timeout_s);
    // Fixed once for the whole call. With no timeout it equals the present moment, but
    // set_time_left then does not look at it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);

    HttpResponse response;
    response.held = HeldAnswerBytes(options.budget);
    BodySink sink{.gathered = {.body = &response.body,
                               .limit = options.max_body_bytes,
                               .held = options.budget ? &response.held : nullptr},
                  .following = follow ? curl.get() : nullptr,
                  .headers = &response.headers};
    set_common(curl.get(), url);
    // With headers_only the request is a HEAD, and no body is transferred.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, headers_only ? 1L : 0L);
    set_collecting(curl.get(), sink, response, options.cancel);

    const std::string first_origin = url_origin(url);
    bool credentials_allowed = true;
    std::string current = url;
    CURLcode code = CURLE_OK;
    for (int redirects = 0;; ++redirects) {
        CurlSlist list = build_header_list(hop_header_lines(options, credentials_allowed));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
        set_time_left(curl.get(), timeout, deadline);
        // A hop's body is not the answer: only the last one's bytes are held.
        response.body.clear();
        // Gives back what an earlier hop was charged, so the budget counts the final answer alone.
        response.held.release();
        sink.gathered.overflow = BodyOverflow::None;
        code = perform_waiting(curl.get());
        response.status_code = response_status(curl.get());
        // `list` is freed at the end of this pass while the handle lives on, so the handle must
        // stop pointing to it.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
        if (code != CURLE_OK || !follow) break;
        if (!is_followed_status(response.status_code)) break;
        char* target = nullptr;
        // libcurl gives the absolute URL, also for a relative Location. The string belongs to the
        // handle, so it is copied into `current` before the next transfer.
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
        // A redirect status without a target is the answer itself. Its body was kept, because
        // is_hop_to_follow asks for a Location too.
        if (!target || !*target) break;
        // Exactly kMaxRedirects redirects are followed, which makes one request more than that;
        // the next redirect fails the call.
        if (redirects >= kMaxRedirects) {
            code = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        current = target;
        // Once cleared it stays cleared: on a path from A to B and back to A, the third request
        // still goes without the credential headers.
        if (credentials_allowed && url_origin(current) != first_origin) credentials_allowed = false;
    }
    curl.reset();
    sink.gathered.throw_overflow();
    // Failures other than a cancellation throw the base type HttpTransferError here, unlike those
    // of post.
    if (code != CURLE_OK) throw_curl(code, false);
    return response;
}

void HttpClient::close_idle_connections(int port) { http_detail::close_idle_loopback_connections(port); }

void HttpClient::keep_idle_connections(int port, IdleKeeping keeping) {
    http_detail::keep_idle_loopback_connections(port, keeping);
}

void HttpClient::replace_closed_stream_connections() { http_detail::replace_closed_loopback_connections(); }

namespace http_detail {

BodyBounds post_body_bounds(const PostOptions& options) {
    // Asking for the head of the body takes precedence: max_body_bytes and the budget are then not
    // applied, and passing the limit shortens the body instead of failing the call.
    if (options.kept_body_bytes != 0) return {.limit = options.kept_body_bytes, .keeps_head = true};
    return {.limit = options.max_body_bytes, .budget = options.budget};
}

}  // namespace http_detail

HttpResponse HttpClient::post(const std::string& url, const std::string& body, const PostOptions& options) {
    CURLcode code = CURLE_OK;
    // An empty result means that the loopback path did not take the request, and libcurl sends it.
    // Otherwise `code` tells how it went, and failures throw the same exceptions as below.
    if (auto loopback = post_loopback(url, body, options, code)) {
        if (code != CURLE_OK) throw_curl(code);
        return std::move(*loopback);
    }
    CurlHandle curl = new_handle();
    // Declared here because libcurl reads the body in place: the text must last until
    // perform_collecting has finished.
    std::string resolved;
    set_post_body(curl.get(), body_to_send(body, options.long_strings, resolved));
    return perform_collecting(curl, url, header_lines(options.sent_headers(), true), options.timeout_s, options.policy,
                              options.cancel, post_body_bounds(options));
}

namespace {

// One part's bytes read in place: the fields outlive the transfer, so a large
// upload is not copied into the form.
struct MimePartReader {
    std::string_view data;
    size_t offset = 0;
};

// Copies the next piece and moves on: a part of 100 bytes read through a buffer of 64 gives 64,
// then 36, then 0, the end of the data.
size_t read_mime_part(char* buffer, size_t size, size_t count, void* arg) {
    auto* reader = static_cast<MimePartReader*>(arg);
    const size_t n = std::min(size * count, reader->data.size() - reader->offset);
    std::memcpy(buffer, reader->data.data() + reader->offset, n);
    reader->offset += n;
    return n;
}

// Lets libcurl rewind a part when it has to send the body again. Positions from the start are
// accepted, up to and including the end; everything else is refused.
int seek_mime_part(void* arg, curl_off_t offset, int origin) {
    auto* reader = static_cast<MimePartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

HttpResponse HttpClient::post_multipart(const std::string& url, const std::vector<MultipartField>& fields,
                                        const MultipartOptions& options) {
    // Sized at once, since libcurl keeps the address of each element and a growing vector would
    // move them.
    std::vector<MimePartReader> readers(fields.size());  // outlive the handle and the form
    CurlHandle curl = new_handle();
    CurlMime mime(curl_mime_init(curl.get()));
    if (!mime) throw std::runtime_error("Failed to build multipart body");
    for (size_t i = 0; i < fields.size(); ++i) {
        const MultipartField& field = fields[i];
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (!part) throw std::runtime_error("Failed to build multipart body");
        curl_mime_name(part, field.name.c_str());
        // The pointer decides, not the length: an empty borrowed view with a non-null pointer is
        // still used in place of `data`.
        readers[i].data = field.borrowed.data() ? field.borrowed : std::string_view(field.data);
        curl_mime_data_cb(part, static_cast<curl_off_t>(readers[i].data.size()), read_mime_part, seek_mime_part,
                          nullptr, &readers[i]);
        if (!field.filename.empty()) curl_mime_filename(part, field.filename.c_str());
        if (!field.content_type.empty()) curl_mime_type(part, field.content_type.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    // The handle goes first: it still refers to the mime body.
    HttpResponse response;
    try {
        response =
            perform_collecting(curl, url, header_lines(options.headers, false), options.timeout_s, options.policy,
                               options.cancel, {.limit = options.max_body_bytes, .budget = options.budget});
    } catch (...) {
        // `mime` was declared after `curl` and would be destroyed first, so the handle is freed by
        // hand when an exception leaves. On success perform_collecting has already freed it.
        curl.reset();
        throw;
    }
    return response;
}

namespace {

// A libcurl transfer of post_stream: its code, with the status in `response`.
CURLcode post_stream_curl(const std::string& url, const std::string& body,
                          const std::function<bool(const char*, size_t)>& on_chunk, const StreamOptions& options,
                          HttpResponse& response) {
    CurlHandle curl = new_handle();
    require_policy(curl, options.policy, false);
    set_common(curl.get(), url);
    std::string resolved;
    set_post_body(curl.get(), body_to_send(body, options.long_strings, resolved));
    CurlSlist list = build_header_list(header_lines(options.headers, true));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // A stream has no limit on its total time. It fails only when less than one byte a second
    // arrives for the whole idle timeout, so a long answer may run on while bytes keep coming; an
    // idle time of 0 switches the check off.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(resolve_timeout_seconds(options.idle_timeout_s)));
    StreamContext ctx{&on_chunk, &options.on_status, curl.get(), false};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, stream_write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &ctx);
    if (options.response_headers) {
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, options.response_headers);
    }
    const CURLcode code =
        options.should_cancel ? perform_cancellable(curl.get(), options.should_cancel) : perform_waiting(curl.get());
    response.status_code = response_status(curl.get());
    // The code is stored, not thrown, so that post_stream judges loopback and libcurl streams by
    // the same rules.
    response.curl_code = static_cast<int32_t>(code);
    if (code != CURLE_OK) response.error = curl_easy_strerror(code);
    return code;
}

}  // namespace

HttpResponse HttpClient::post_stream(const std::string& url, const std::string& body,
                                     const std::function<bool(const char*, size_t)>& on_chunk,
                                     const StreamOptions& options) {
    HttpResponse response;
    // As in post, an empty result leaves the request to libcurl. Both ways report their outcome in
    // response.curl_code, which is what the rest of this method looks at.
    if (auto loopback = post_stream_loopback(url, body, on_chunk, options)) {
        response = std::move(*loopback);
    } else {
        post_stream_curl(url, body, on_chunk, options, response);
    }
    const auto code = static_cast<CURLcode>(response.curl_code);
    if (code == CURLE_OK) return response;
    // Stops the caller asked for end the stream normally, and the caller says
    // why (its client left, say); a peer that cut the body short is a failed
    // transfer like any other.
    if (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) {
        LOG_DEBUG(kTag) << "Stream ended by its caller: " << response.error
                        << " (response code: " << response.status_code << ")";
        return response;
    }
    LOG_ERROR(kTag) << curl_message(code);
    throw HttpClientException(static_cast<int32_t>(code), curl_message(code));
}

bool HttpClient::is_reachable(const std::string& url, int timeout_seconds, HttpSecurityPolicy policy,
                              bool accept_redirect) {
    try {
        ensure_curl_global();
        CurlHandle curl(curl_easy_init());
        if (!curl) return false;
        if (!apply_http_security_policy(curl.get(), policy, false)) return false;
        set_common(curl.get(), url);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
        // Unlike in resolve_timeout_seconds, 0 or a negative number means no limit here, not the
        // default timeout.
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(std::max(0, timeout_seconds)));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_callback);
        CURLcode code = perform_waiting(curl.get());
        if (code != CURLE_OK) return false;
        int32_t status = response_status(curl.get());
        // Redirects are not followed, so a 3xx is seen as it came and counts only when the caller
        // accepts it. Other statuses, even 204, count as not reachable.
        return status == 200 || (accept_redirect && status >= 300 && status <= 399);
    } catch (...) {
        // The answer is a plain yes or no, so a failure in the setup also reads as not reachable
        // and nothing is thrown to the caller.
        return false;
    }
}

}  // namespace nimbo::utils
