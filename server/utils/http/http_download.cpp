// Verified, resumable file downloads.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>

#include "server/utils/http/cancellable_lock.h"
#include "server/utils/http/http_client.h"
#include "server/utils/http/http_client_internal.h"
#include "server/utils/lifetime/blocking_region.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::utils {

using namespace http_detail;

namespace {

constexpr const char* kDownloadTag = "Download";
constexpr const char* kClientTag = "HttpClient";
constexpr double kMiB = 1048576.0;
// A write error with less free space than this is a full disk.
constexpr uint64_t kDiskFullBelow = 1048576;

using Clock = std::chrono::steady_clock;

fs::path to_path(const std::string& utf8) { return utf8_to_path(utf8); }

// Six significant digits with trailing zeros dropped, the stream default: 1234567890 bytes go
// through mb() as 1177.3757 and print as "1177.38", while fixed1 prints "1177.4".
std::string general(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string fixed1(double value) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << value;
    return out.str();
}

// The unit is 1048576 bytes, although the messages label it "MB".
double mb(int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// Size of the partial file, 0 when it is missing or unreadable.
int64_t partial_size(const fs::path& path) {
    // Errors are folded into 0 because callers read 0 as "nothing to resume". The error_code
    // overloads keep a file that vanishes between the two calls from throwing.
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return 0;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// An attempt that received nothing leaves an empty partial file: there is
// nothing in it to resume, so it is not left behind.
void drop_empty_partial(const fs::path& path) {
    // The size is compared before ec is tested, but a failed file_size returns the largest
    // unsigned value, which is not 0, so a file that cannot be measured is kept.
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
}

// Unlike partial_size, this tells "missing" from "cannot tell". A path that cannot be examined,
// for example through a denied directory, throws filesystem_error, and the exception passes
// through Download::run to the caller of download_file instead of becoming a result.
bool exists_or_throw(const fs::path& path) {
    std::error_code ec;
    bool present = fs::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return present;
}

// The bound on pos comes first because substr throws when pos is past the end. A text shorter than
// the word yields a shorter piece, which does not match. Callers give the word in lower case.
bool ieq_prefix(const std::string& text, size_t pos, std::string_view word) {
    return pos <= text.size() && equals_lower(std::string_view(text).substr(pos, word.size()), word);
}

// True when a Content-Range value is "bytes <offset>-...".
bool content_range_starts_at(const std::string& value, int64_t offset) {
    size_t pos = 0;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    if (!ieq_prefix(value, pos, "bytes")) return false;
    pos += 5;
    size_t blanks = pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    // At least one blank must separate the unit from the number, so "bytes1000-" is rejected.
    if (pos == blanks) return false;
    if (pos >= value.size() || !std::isdigit(static_cast<unsigned char>(value[pos]))) return false;
    int64_t number = 0;
    while (pos < value.size() && std::isdigit(static_cast<unsigned char>(value[pos]))) {
        int digit = value[pos] - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // next digit of 7 just reaches the int64 maximum and passes; 8 lowers the quotient by one
        // and the value is rejected.
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        number = number * 10 + digit;
        ++pos;
    }
    return pos < value.size() && value[pos] == '-' && number == offset;
}

// State shared between Attempt and its libcurl callbacks, which receive it as their user pointer.
// One instance serves all redirect hops of an attempt: start_response resets what belongs to a
// single response, while cancelled, stalled and validator outlive it and are read by classify and
// collect.
struct AttemptProgress {
    DownloadProgressFn progress;
    const HttpRequestCancel* cancel = nullptr;
    bool is_redirect = false;
    // Once set it stays set, so asked_to_stop answers at once on later calls without invoking the
    // progress callable again.
    bool cancelled = false;
    bool stalled = false;
    int32_t stalled_after_seconds = 0;
    // True between the end of a successful response's headers and its first body byte; stalled()
    // grants a longer window meanwhile.
    bool awaiting_body = false;
    // The current response's body is the file's: only its bytes are progress.
    bool file_body = false;
    // Set for a resume from a positive offset. The "0-" range of a fresh attempt leaves it false,
    // so a plain 200 is a good answer there.
    bool range_requested = false;
    int64_t range_offset = 0;
    // The server sent a 2xx other than 206 to a resume. Its bytes begin at the start of the file,
    // so appending them would corrupt the partial file; the write callback refuses them.
    bool range_ignored = false;
    bool content_range_ok = false;
    // A 206 whose Content-Range is absent or names another start. It is decided at the end of the
    // headers, because the header may come on any line before that.
    bool range_mismatch = false;
    int32_t status = 0;
    int32_t stall_timeout = 0;
    // The highest byte count seen in the current hop. libcurl calls the progress callback even
    // when nothing arrived, so only a rise above this mark counts as life.
    int64_t max_received = 0;
    Clock::time_point last_progress = Clock::now();
    // Validators of the current response.
    std::string etag;
    std::string last_modified;
    // What a later resume may send as If-Range: the strong ETag if there is one, else
    // Last-Modified, else empty. It is replaced only by a 2xx response, so an error page's headers
    // do not reach it.
    std::string validator;
    FILE* file = nullptr;
};

// A status line: a new response (a redirect hop or the answer) begins.
void start_response(AttemptProgress& st, const std::string& line) {
    // A status line is itself a sign of life, so it restarts the stall clock and returns the
    // window to its single length.
    st.awaiting_body = false;
    st.file_body = false;
    st.status = 0;
    st.last_progress = Clock::now();
    std::istringstream in(line);
    std::string version;
    int status = 0;
    // "HTTP/1.1 206 Partial Content" reads as version "HTTP/1.1" and status 206. A line without a
    // number leaves status 0, which the write callback treats as a body to discard.
    if (in >> version >> status) st.status = status;
    // 304 is left out because it is no redirect. Its status is still outside 2xx, so a body would
    // be discarded all the same.
    st.is_redirect = st.status >= 300 && st.status <= 399 && st.status != 304;
    st.range_ignored = st.range_requested && st.status >= 200 && st.status <= 299 && st.status != 206;
    st.content_range_ok = false;
    st.range_mismatch = false;
    // Validators of an earlier hop must not be paired with the bytes of this one.
    st.etag.clear();
    st.last_modified.clear();
}

// The empty line after a response's headers: its body comes next.
void end_headers(AttemptProgress& st) {
    // This has to run before file_body is computed below, which depends on range_mismatch.
    if (st.range_requested && st.status == 206 && !st.content_range_ok) st.range_mismatch = true;
    // Interim 1xx answers, redirects, errors and 204 leave here: none brings bytes of the file, so
    // neither the long first-byte window nor the validator applies to them.
    if (st.status < 200 || st.status > 299 || st.status == 204) return;
    st.awaiting_body = true;
    st.file_body = !st.range_ignored && !st.range_mismatch;
    st.last_progress = Clock::now();
    // If-Range needs a strong validator: a weak ETag cannot be used.
    if (!st.etag.empty() && st.etag.rfind("W/", 0) != 0)
        st.validator = st.etag;
    else
        st.validator = st.last_modified;
}

// Content-Range is checked only on a resume. "content-range" has 13 characters, hence the colon at
// index 13 and the value from index 14.
void read_header(AttemptProgress& st, const char* data, size_t n) {
    const std::string line(data, n);
    if (st.range_requested && line.size() > 13 && line[13] == ':' && ieq_prefix(line, 0, "content-range")) {
        if (content_range_starts_at(line.substr(14), st.range_offset)) st.content_range_ok = true;
    }
    // A fresh map for each line: collect_header_line does the parsing, and only the two validators
    // are picked out by their lower-case names.
    std::map<std::string, std::string> one;
    collect_header_line(data, n, one);
    if (auto it = one.find("etag"); it != one.end()) st.etag = it->second;
    if (auto it = one.find("last-modified"); it != one.end()) st.last_modified = it->second;
}

// libcurl hands over one header line per call, without a terminating null, so the length is needed
// throughout. Returning anything but n would abort the transfer.
size_t download_header_callback(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<AttemptProgress*>(user);
    const size_t n = size * count;
    const std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0)
        start_response(*st, line);
    else if (line == "\r\n" || line == "\n")
        end_headers(*st);
    else
        read_header(*st, data, n);
    return n;
}

size_t download_write_callback(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<AttemptProgress*>(user);
    const size_t n = size * count;
    // Returning 0 for a non-empty block makes libcurl stop with CURLE_WRITE_ERROR. The bytes
    // already in the partial file stay untouched, and classify recognises the case by these flags
    // before it looks at the code.
    if (st->range_ignored || st->range_mismatch) return 0;
    // Bodies of redirects and error pages are reported as consumed but not written, so the
    // transfer ends normally and its status can be judged.
    if (st->is_redirect) return n;
    if (st->status < 200 || st->status > 299) return n;
    // A short count from fwrite also ends the transfer with CURLE_WRITE_ERROR. The stream is
    // buffered, so a full disk may show only at the flush in collect.
    return std::fwrite(data, 1, n, st->file);
}

// True when the caller, its progress callable or shutdown asks to stop. An
// error page or a redirect's body is told as nothing of the file yet.
bool asked_to_stop(AttemptProgress& st, curl_off_t total, curl_off_t received) {
    // A shutdown returns without setting cancelled; classify still reports it as Cancelled through
    // CURLE_ABORTED_BY_CALLBACK.
    if (HttpClient::shutdown_requested.load() || st.cancelled) return true;
    bool stop = st.cancel && st.cancel->should_abort();
    if (!stop && st.progress) {
        const int64_t done = st.file_body ? std::max<int64_t>(0, received) : 0;
        const int64_t expected = st.file_body ? std::max<int64_t>(0, total) : 0;
        // An exception must not unwind through libcurl's C frames, so it is turned into a stop
        // request here.
        try {
            stop = !st.progress(done, expected);
        } catch (...) {
            stop = true;  // a failing progress consumer cannot be told about the rest
        }
    }
    if (stop) st.cancelled = true;
    return stop;
}

// True when no byte has arrived for the stall window (five times as long
// while the first body byte is awaited).
bool stalled(AttemptProgress& st) {
    if (st.stall_timeout == 0) return false;
    // With a timeout of 30 the window is 30 seconds, or 150 while the first body byte is awaited,
    // which leaves a slow server time to prepare the file. The product is taken in 64 bits so that
    // a large timeout cannot overflow.
    const int64_t window = static_cast<int64_t>(st.stall_timeout) * (st.awaiting_body ? 5 : 1);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - st.last_progress).count();
    if (elapsed < window) return false;
    st.stalled = true;
    // The window used is kept for the message, since awaiting_body alone would not tell later
    // which one applied.
    st.stalled_after_seconds = static_cast<int32_t>(window);
    return true;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. Stop requests are looked
// at before stalls, so a cancel during a silent connection is reported as a cancel.
int download_progress_callback(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* st = static_cast<AttemptProgress*>(user);
    if (asked_to_stop(*st, total, received)) return 1;
    if (received > st->max_received) {
        st->max_received = received;
        // The first body byte ends the long wait; from here on the normal window applies.
        st->awaiting_body = false;
        st->last_progress = Clock::now();
        return 0;
    }
    return stalled(*st) ? 1 : 0;
}

// The caller's headers can be withheld while the attempt's own lines still go out. That is how
// Range and If-Range survive a redirect to another origin.
std::vector<std::string> attempt_header_lines(const HttpHeaders& headers, bool send_headers,
                                              const std::vector<std::string>& extra) {
    std::vector<std::string> lines;
    if (send_headers)
        for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// Interruptions a later attempt may get past, resuming where this one stopped.
bool is_network_code(CURLcode code) {
    // CURLE_PARTIAL_FILE is a connection closed before the announced length, and
    // CURLE_OPERATION_TIMEDOUT also covers the low-speed limit. A write error is absent from the
    // list because transfer_failure checks free space for it instead.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

std::optional<uint64_t> free_space_near(const fs::path& file) {
    std::error_code ec;
    fs::path dir = file.parent_path();
    // A bare file name has no parent path, so the working directory stands in for it. A failed
    // query gives nothing, and the caller then does not call the disk full.
    if (dir.empty()) {
        dir = fs::current_path(ec);
        if (ec) dir = ".";
    }
    auto info = fs::space(dir, ec);
    if (ec) return std::nullopt;
    return info.available;
}

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Takes the result by value and returns it, so the byte counts, status and libcurl code collected
// earlier stay with the outcome.
DownloadResult ended(DownloadResult result, DownloadOutcome outcome, std::string error) {
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
}

// One transfer into the partial file. It owns its libcurl handle, the open
// file and the state the callbacks share; each step is one change of them.
class Attempt {
public:
    // The url, path, options and start are kept by reference and must outlive run(). The URL is
    // also copied into current_, because a redirect replaces that one while messages may still
    // quote the original.
    Attempt(const std::string& url, const std::string& partial_path, const DownloadOptions& options,
            const AttemptStart& start)
        : url_(url),
          partial_path_(partial_path),
          partial_(to_path(partial_path)),
          options_(options),
          start_(start),
          send_headers_(!options.headers.empty()),
          current_(url) {}

    // The order matters: open creates the handle the later steps configure, ask_for_range fills
    // extra_ before set_header_list reads it, and collect closes the file before classify measures
    // it. The callbacks hold pointers to members, so the object must stay in place until run
    // returns.
    DownloadResult run() {
        DownloadResult result;
        if (!open(result) || !configure(result)) return result;
        watch_progress();
        ask_for_range();
        set_header_list();
        perform();
        collect(result);
        return classify(std::move(result));
    }

private:
    bool open(DownloadResult& result) {
        ensure_curl_global();
        curl_.reset(curl_easy_init());
        if (!curl_) {
            result.error = "Failed to initialize CURL";
            return false;
        }
        // A resume appends, so the bytes already there survive. A start from 0 truncates, which
        // discards any leftover partial file the caller did not want resumed.
        file_.reset(std::fopen(partial_.c_str(), start_.resume_offset > 0 ? "abe" : "wbe"));
        if (!file_) {
            result.error = "Failed to open file for writing: " + partial_path_;
            return false;
        }
        return true;
    }

    bool configure(DownloadResult& result) {
        CURL* curl = curl_.get();
        st_.file = file_.get();
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, download_write_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st_);
        if (!apply_http_security_policy(curl, options_.policy, true)) {
            result.error = "Failed to apply HTTP security policy";
            return false;
        }
        // Redirects are followed below so that headers stay with their origin.
        if (options_.policy != PlainHttpOnly) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // No limit on the total time, since a large file may take hours. Dead connections are
        // caught by the low-speed limits and by stalled() instead.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
        // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process
        // with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_limit));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time));
        if (int64_t limit = HttpClient::download_rate_limit.load(); limit > 0)
            curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
        // Only for a start from 0. A resume writes its own Range line in ask_for_range, and the
        // two must not both be set.
        if (start_.request_range && start_.resume_offset == 0) curl_easy_setopt(curl, CURLOPT_RANGE, "0-");
        return true;
    }

    // Progress, cancellation and stall detection, through one callback.
    void watch_progress() {
        if (options_.progress) {
            // The caller counts from the start of the file.
            st_.progress = [this](int64_t done, int64_t total) {
                // With an offset of 1000, 500 bytes received out of 4000 are reported as 1500 of
                // 5000. An unknown total stays 0 rather than turning into the offset.
                const int64_t offset = start_.resume_offset;
                return options_.progress(done + offset, total == 0 ? 0 : total + offset);
            };
        }
        st_.cancel = &options_.cancel;
        const int32_t stall = options_.stall_timeout;
        // -1 switches stall detection off, which stalled() sees as 0. Any other value below 1
        // takes the client's default timeout, and a positive value is used as given.
        st_.stall_timeout = stall == -1 ? 0 : stall < 1 ? HttpClient::default_timeout.load() : stall;
        st_.last_progress = Clock::now();
        curl_easy_setopt(curl_.get(), CURLOPT_HEADERFUNCTION, download_header_callback);
        curl_easy_setopt(curl_.get(), CURLOPT_HEADERDATA, &st_);
        curl_easy_setopt(curl_.get(), CURLOPT_XFERINFOFUNCTION, download_progress_callback);
        curl_easy_setopt(curl_.get(), CURLOPT_XFERINFODATA, &st_);
        // libcurl does not call the progress callback unless this is set to 0; without it neither
        // cancelling nor stall detection would work.
        curl_easy_setopt(curl_.get(), CURLOPT_NOPROGRESS, 0L);
    }

    // A resume asks for the rest of the file, and only of the same file.
    void ask_for_range() {
        if (start_.resume_offset <= 0) return;
        st_.range_requested = true;
        st_.range_offset = start_.resume_offset;
        extra_.push_back("Range: bytes=" + std::to_string(start_.resume_offset) + "-");
        // If the file has changed since, the server answers If-Range with the whole new file and
        // status 200, which sets range_ignored. Without a validator only the offset in
        // Content-Range is checked.
        if (!start_.if_range.empty()) extra_.push_back("If-Range: " + start_.if_range);
    }

    void set_header_list() {
        // The handle keeps a bare pointer to the list. Assigning list_ frees the old one, so the
        // handle is detached first and then given the new list, which list_ must keep alive
        // through the transfer.
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, nullptr);
        list_ = build_header_list(attempt_header_lines(options_.headers, send_headers_, extra_));
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, list_.get());
    }

    // Performs the request, following redirects by hand.
    void perform() {
        const std::string first_origin = url_origin(url_);
        for (int redirects = 0;;) {
            curl_easy_setopt(curl_.get(), CURLOPT_URL, current_.c_str());
            // libcurl counts received bytes afresh for each request. A mark left by the previous
            // hop would hide the first bytes of this one and could make it look stalled.
            st_.max_received = 0;
            {
                const BlockingRegion waiting;
                code_ = curl_easy_perform(curl_.get());
            }
            status_ = st_.status;
            // Under PlainHttpOnly the loop makes a single request, and the status it ends with
            // goes to classify as it is.
            if (code_ != CURLE_OK || options_.policy == PlainHttpOnly) return;
            if (!is_followed_status(status_)) return;
            if (!follow_redirect(first_origin, redirects)) return;
        }
    }

    // False when the redirect is refused (redirect_error_ says why).
    bool follow_redirect(const std::string& first_origin, int& redirects) {
        char* target_ptr = nullptr;
        curl_easy_getinfo(curl_.get(), CURLINFO_REDIRECT_URL, &target_ptr);
        // The pointer belongs to the handle, so the text is copied before the handle is used
        // again. libcurl has already resolved a relative Location against the current URL.
        const std::string target = target_ptr ? target_ptr : "";
        if (target.empty()) {
            redirect_error_ = "Redirect response without a usable Location";
            return false;
        }
        // url_origin lower-cases the scheme, so the prefix tests below hold for a target written
        // in capitals. A target without "://" gives an empty origin and is refused.
        const std::string origin = url_origin(target);
        const bool allowed =
            origin.rfind("https://", 0) == 0 || (options_.policy == HttpAndHttps && origin.rfind("http://", 0) == 0);
        if (!allowed) {
            auto sep = target.find("://");
            redirect_error_ =
                "Redirect to a disallowed scheme: " + (sep == std::string::npos ? target : target.substr(0, sep));
            return false;
        }
        // With a limit of 5, the fifth redirect is still followed and the sixth is refused.
        if (++redirects > kMaxRedirects) {
            redirect_error_ = "Too many redirects";
            return false;
        }
        // Once the headers have left their origin they stay dropped, even on a hop back.
        if (send_headers_ && origin != first_origin) send_headers_ = false;
        current_ = target;
        // The list is rebuilt after the decision above, so a hop to another host, port or scheme
        // carries only the Range and If-Range lines.
        set_header_list();
        return true;
    }

    // Reads what the transfer did, then closes the file and frees the handle.
    void collect(DownloadResult& result) {
        curl_off_t downloaded = 0;
        curl_off_t length = 0;
        // These values live in the handle and have to be read before curl_ is reset.
        curl_easy_getinfo(curl_.get(), CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
        curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        result.bytes_downloaded = downloaded;
        // libcurl gives -1 for an unknown length; callers see 0 for that as well as for an empty
        // body.
        result.content_length = length < 1 ? 0 : length;
        // Buffered bytes may fail to reach the disk only now. The result is remembered and turns
        // an otherwise good transfer into CURLE_WRITE_ERROR below, so that a truncated file does
        // not count as a success.
        const bool flushed = std::fflush(file_.get()) == 0;
        file_.reset();
        long http_status = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &http_status);
        result.http_status = static_cast<int32_t>(http_status);
        curl_.reset();
        list_.reset();
        if (code_ == CURLE_OK && !flushed) code_ = CURLE_WRITE_ERROR;
        result.curl_code = static_cast<int32_t>(code_);
        result.curl_error = curl_easy_strerror(code_);
        result.validator = st_.validator;
    }

    // The first matching case names the outcome.
    DownloadResult classify(DownloadResult result) const {
        // A stall, a cancel and a shutdown all abort through the same callback code, so the
        // stalled flag is tested first. The two range cases come before transfer_failure because
        // their refused bytes arrive there as a write error, which could be mistaken for a full
        // disk.
        const int64_t partial_now = partial_size(partial_);
        if (st_.stalled) return stalled_result(std::move(result), partial_now);
        if (st_.cancelled || code_ == CURLE_ABORTED_BY_CALLBACK)
            return ended(std::move(result), DownloadOutcome::Cancelled, "Download cancelled by user");
        if (!redirect_error_.empty())
            return ended(std::move(result), DownloadOutcome::Permanent,
                         "Download failed: " + redirect_error_ + " (URL: " + current_ + ")");
        if (st_.range_ignored)
            return ended(std::move(result), DownloadOutcome::Failed,
                         "Server ignored the range request and returned the whole file");
        if (st_.range_mismatch)
            return ended(std::move(result), DownloadOutcome::Failed,
                         "Server answered the range request with bytes from another offset");
        if (code_ == CURLE_OK && status_ >= 200 && status_ <= 299)
            return ended(std::move(result), DownloadOutcome::Success, "");
        if (code_ == CURLE_OK && status_ >= 300 && status_ <= 399)
            // A redirect that cannot be followed stays one on every retry.
            return ended(std::move(result), DownloadOutcome::Permanent,
                         "Redirect answer " + std::to_string(status_) + " was not followed for URL: " + url_);
        // Must come before the general test for 400 and above, which would otherwise report a
        // complete partial file as an error.
        if (code_ == CURLE_OK && status_ == 416 && start_.resume_offset > 0)
            return range_not_satisfiable(std::move(result));
        if (code_ == CURLE_OK && status_ >= 400)
            return ended(std::move(result), DownloadOutcome::Failed,
                         "HTTP error " + std::to_string(status_) + " for URL: " + url_);
        return transfer_failure(std::move(result), partial_now);
    }

    DownloadResult stalled_result(DownloadResult result, int64_t partial_now) const {
        result.error =
            "Download stalled: no bytes received for " + std::to_string(st_.stalled_after_seconds) + " seconds";
        // Without any bytes on disk there is nothing to resume, and the outcome is left as it was.
        if (partial_now > 0) {
            result.error += "\n  Partial file size: " + general(mb(partial_now)) + " MB (resumable)";
            result.outcome = DownloadOutcome::Resumable;
        }
        return result;
    }

    // A 416 to a resume: the partial file may already hold the whole remote file.
    DownloadResult range_not_satisfiable(DownloadResult result) const {
        const int64_t offset = start_.resume_offset;
        std::string error;
        const std::optional<curl_off_t> remote = announced_length(error);
        if (!remote) return ended(std::move(result), DownloadOutcome::Failed, error);
        // For an offset of 5000, a remote length of 5000 means the file is complete, 4000 means
        // the partial file is too long and is discarded, and 6000 or an unknown -1 ends as Failed.
        if (*remote >= 1 && offset == *remote) {
            LOG_INFO(kDownloadTag) << " File verified complete (local: " << general(mb(offset))
                                   << " MB, remote: " << general(mb(*remote)) << " MB)";
            // The bytes counted so far were the 416 answer's own body, not part of the file.
            result.bytes_downloaded = 0;
            return ended(std::move(result), DownloadOutcome::Success, "");
        }
        if (*remote >= 1 && offset > *remote)
            // Longer than the remote file: whatever it holds, it is not this file.
            return ended(std::move(result), DownloadOutcome::DiscardPartial,
                         "Resume failed - local file (" + general(mb(offset)) + " MB) is larger than remote size (" +
                             general(mb(*remote)) + " MB)");
        return ended(std::move(result), DownloadOutcome::Failed,
                     "Resume failed - local file (" + general(mb(offset)) + " MB) doesn't match remote size (" +
                         general(mb(*remote < 0 ? 0 : *remote)) + " MB)");
    }

    // The length a HEAD request to the current URL announces, -1 when none;
    // empty, with `error` set, when the request fails.
    std::optional<curl_off_t> announced_length(std::string& error) const {
        CurlHandle head(curl_easy_init());
        if (!head) {
            error = "Resume failed (HTTP 416) - could not verify file size";
            return std::nullopt;
        }
        if (!apply_http_security_policy(head.get(), options_.policy, false)) {
            error = "Resume failed (HTTP 416) - could not apply security policy";
            return std::nullopt;
        }
        // The last hop's URL is asked, not the first, and redirects are not followed, so the
        // length comes from the server that sent the 416.
        curl_easy_setopt(head.get(), CURLOPT_URL, current_.c_str());
        curl_easy_setopt(head.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(head.get(), CURLOPT_FOLLOWLOCATION, 0L);
        // No progress callback watches this request, so this time limit is what bounds it.
        curl_easy_setopt(head.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(head.get(), CURLOPT_NOSIGNAL, 1L);
        // The extra lines are left empty on purpose of the measurement: with a Range line the
        // announced length could be that of a part. The caller's headers go along only if they
        // were still being sent on this hop.
        CurlSlist head_list = build_header_list(attempt_header_lines(options_.headers, send_headers_, {}));
        if (head_list) curl_easy_setopt(head.get(), CURLOPT_HTTPHEADER, head_list.get());
        const bool performed = [&] {
            const BlockingRegion waiting;
            return curl_easy_perform(head.get()) == CURLE_OK;
        }();
        if (!performed) {
            error = "Resume failed (HTTP 416) - could not verify file size";
            return std::nullopt;
        }
        curl_off_t remote = -1;
        curl_easy_getinfo(head.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote);
        return remote;
    }

    // A libcurl failure: permanent, a full disk, resumable or worth a fresh try.
    DownloadResult transfer_failure(DownloadResult result, int64_t partial_now) const {
        // An unsupported scheme or a malformed URL fails the same way on each try, so Permanent
        // keeps the caller from retrying.
        if (code_ == CURLE_UNSUPPORTED_PROTOCOL || code_ == CURLE_URL_MALFORMAT)
            result.outcome = DownloadOutcome::Permanent;
        std::optional<uint64_t> free_bytes;
        if (code_ == CURLE_WRITE_ERROR) {
            free_bytes = free_space_near(partial_);
            // A write error with enough space left, or with free space unknown, is not called a
            // full disk and gets the general failure message.
            if (free_bytes && *free_bytes < kDiskFullBelow) result.outcome = DownloadOutcome::DiskFull;
        }
        // An interruption is resumable only if the partial file holds something; otherwise the
        // next attempt starts from 0 anyway.
        if (is_network_code(code_) && partial_now > 0) result.outcome = DownloadOutcome::Resumable;
        if (result.outcome == DownloadOutcome::DiskFull)
            result.error = disk_full_error(result, free_bytes, partial_now);
        else
            result.error = failure_error(result, partial_now);
        return result;
    }

    static std::string disk_full_error(const DownloadResult& result, std::optional<uint64_t> free_bytes,
                                       int64_t partial_now) {
        std::string error = "Disk full: not enough space to complete download";
        if (free_bytes) error += " (" + fixed1(mb(static_cast<int64_t>(*free_bytes))) + " MB free)";
        if (result.bytes_downloaded > 0)
            error += "\n  Downloaded " + fixed1(mb(result.bytes_downloaded)) + " MB before failure";
        if (partial_now > 0) error += "\n  Partial file size: " + fixed1(mb(partial_now)) + " MB";
        return error;
    }

    static std::string failure_error(const DownloadResult& result, int64_t partial_now) {
        std::string error =
            "Download failed: " + result.curl_error + " (CURL code: " + std::to_string(result.curl_code) + ")";
        if (result.bytes_downloaded > 0)
            error += "\n  Downloaded " + general(mb(result.bytes_downloaded)) + " MB before failure";
        if (partial_now > 0) {
            error += "\n  Partial file size: " + general(mb(partial_now)) + " MB";
            if (result.outcome == DownloadOutcome::Resumable) error += " (resumable)";
        }
        return error;
    }

    const std::string& url_;
    const std::string& partial_path_;
    const fs::path partial_;
    const DownloadOptions& options_;
    const AttemptStart& start_;
    bool send_headers_ = false;       // the caller's headers still travel
    std::vector<std::string> extra_;  // Range and If-Range
    std::string current_;             // the URL of the current hop
    std::string redirect_error_;      // why a redirect was refused
    CURLcode code_ = CURLE_OK;
    int32_t status_ = 0;  // of the last response
    FilePtr file_{nullptr, &std::fclose};
    CurlSlist list_;
    AttemptProgress st_;
    CurlHandle curl_;  // declared last so that it is freed first: it refers to the members above
};

// One download: the attempts into the partial file, what each outcome means
// for the next one, and the move into place.
class Download {
public:
    // The url, destination and options are held by reference and must outlive run(). partial_ is
    // built from partial_path_, which works because partial_path_ is declared before it; keep that
    // order when moving members.
    Download(const std::string& url, const std::string& destination, const DownloadOptions& options)
        : url_(url),
          destination_(destination),
          options_(options),
          expected_(parse_expected_hash(options)),
          partial_path_(destination + ".partial"),
          dest_(to_path(destination)),
          partial_(to_path(partial_path_)),
          delay_ms_(options.retry_delay_ms) {}

    DownloadResult run() {
        // An empty hash text means no check is wanted. A text that does not parse ends the
        // download before anything on disk is touched, rather than letting the file through
        // unchecked.
        if (!options_.expected_hash.empty() && !expected_.valid()) {
            result_.error = "Invalid or unsupported expected hash: " + options_.expected_hash;
            return result_;
        }
        if (settle_existing_destination()) return result_;
        find_partial();
        int attempts = 0;
        // max_retries counts the tries after the first: 3 allows four attempts.
        for (int i = 0; i <= options_.max_retries; ++i) {
            attempts = i + 1;
            if (options_.cancel.should_abort() || HttpClient::shutdown_requested.load() ||
                (i > 0 && !wait_before_retry(i))) {
                result_ = ended(DownloadResult{}, DownloadOutcome::Cancelled, "Download cancelled by user");
                return result_;
            }
            attempt(i);
            const Next next = after_attempt(i);
            if (next == Next::Return) return result_;
            if (next == Next::Stop) break;
        }
        return give_up(attempts);
    }

private:
    // Return hands result_ back as it stands, Retry goes round the loop if attempts remain, and
    // Stop leaves for give_up, which wraps the last error.
    enum class Next { Return, Retry, Stop };

    // True when an existing destination ends the download before any transfer.
    bool settle_existing_destination() {
        const bool dest_exists = exists_or_throw(dest_);
        const bool partial_exists = exists_or_throw(partial_);
        // With both files present, a destination that matches the hash makes the partial one
        // stale. If it does not match, only the destination is removed and the partial file is
        // kept for resuming.
        if (expected_.valid() && dest_exists && partial_exists) {
            if (HttpClient::verify_file_hash(destination_, expected_).ok) {
                std::error_code ec;
                fs::remove(partial_, ec);
                LOG_INFO(kDownloadTag) << "File already exists and hash verified; removed stale partial: "
                                       << destination_;
                result_.outcome = DownloadOutcome::Success;
                return true;
            }
            // A failed removal ends the download with the error set by remove_destination; a
            // successful one lets the transfer go ahead.
            return !remove_destination();
        }
        // A partial file beside a destination, with no hash to judge by, means the download goes
        // on and later replaces the destination.
        if (!dest_exists || partial_exists) return false;
        if (!expected_.valid()) {
            LOG_INFO(kDownloadTag) << "File already exists: " << destination_;
            result_.outcome = DownloadOutcome::Success;
            return true;
        }
        if (HttpClient::verify_file_hash(destination_, expected_).ok) {
            LOG_INFO(kDownloadTag) << "File already exists and hash verified: " << destination_;
            result_.outcome = DownloadOutcome::Success;
            return true;
        }
        LOG_WARNING(kDownloadTag) << "Existing file failed verification; removing for fresh download: " << destination_;
        return !remove_destination();
    }

    bool remove_destination() {
        std::error_code ec;
        fs::remove(dest_, ec);
        if (!ec) return true;
        result_.error = "Existing file failed verification and could not be removed: " + ec.message();
        return false;
    }

    void find_partial() {
        // With resume off offset_ stays 0, and the first attempt then truncates whatever partial
        // file is there.
        if (!options_.resume) return;
        const int64_t size = partial_size(partial_);
        if (size <= 0) return;
        offset_ = size;
        LOG_INFO(kDownloadTag) << " Found partial file (" << fixed1(mb(size)) << " MB), resuming...";
    }

    // Sleeps the doubling delay, then resumes from whatever the partial file
    // holds; false when a cancel or the shutdown cut the delay short.
    bool wait_before_retry(int i) {
        LOG_INFO(kDownloadTag) << " Retry " << i << "/" << options_.max_retries << " after "
                               << general(static_cast<double>(delay_ms_) / 1000.0) << "s...";
        if (!sleep_unless_cancelled(std::chrono::milliseconds(std::max<int64_t>(0, delay_ms_)), options_.cancel))
            return false;
        // Doubled after the sleep, so the first delay is the configured one. From 1000 ms with a
        // cap of 5000 the waits are 1000, 2000, 4000, 5000 and 5000 from then on.
        delay_ms_ = std::min<int64_t>(delay_ms_ * 2, options_.max_retry_delay_ms);
        if (!options_.resume) return true;
        const int64_t size = partial_size(partial_);
        // No growth means the last attempt added nothing, and the previous offset still holds.
        if (size <= offset_) return true;
        offset_ = size;
        LOG_INFO(kDownloadTag) << "Resuming from " << fixed1(mb(size)) << " MB";
        return true;
    }

    void attempt(int i) {
        // The second case asks for "0-" when a retry has to start from nothing. On a resume the
        // flag has no effect, because Attempt uses it only at offset 0.
        const bool request_range = options_.always_range || (options_.range_on_fresh_retry && offset_ == 0 && i > 0);
        {
            // With a rate limit, attempts of all downloads take turns.
            std::unique_lock<std::mutex> serial(HttpClient::download_mutex, std::defer_lock);
            // The lock is held for one whole attempt but not during the retry delay, so another
            // download can take its turn while this one waits.
            if (HttpClient::download_rate_limit.load() > 0) serial.lock();
            result_ = HttpClient::download_attempt(url_, partial_path_, options_,
                                                   {.resume_offset = offset_,
                                                    .request_range = request_range,
                                                    .if_range = offset_ > 0 ? validator_ : std::string()});
        }
        // The validator belongs to the answer that supplied the first bytes, so a resume does not
        // replace one already known. A partial file found on disk has none: its first resume goes
        // without If-Range, and the validator of that answer serves the later ones.
        if (offset_ == 0 || validator_.empty()) validator_ = result_.validator;
    }

    Next after_attempt(int i) {
        switch (result_.outcome) {
        case DownloadOutcome::Cancelled:
            drop_empty_partial(partial_);
            LOG_INFO(kDownloadTag) << " Cancelled by user";
            return Next::Return;
        case DownloadOutcome::DiskFull:
            LOG_ERROR(kClientTag) << "[Download] " << result_.error;
            return Next::Return;
        case DownloadOutcome::Success:
            return after_success(i);
        case DownloadOutcome::DiscardPartial:
            LOG_WARNING(kClientTag) << "[Download] " << result_.error << "; discarding the partial file";
            // This overload throws if the file cannot be removed, as do the removals in
            // after_failure.
            fs::remove(partial_);
            return start_over();
        case DownloadOutcome::Permanent:
            LOG_ERROR(kClientTag) << "[Download] " << result_.error;
            return Next::Stop;
        case DownloadOutcome::Failed:
        case DownloadOutcome::Resumable:
            break;
        }
        return after_failure(i);
    }

    Next after_success(int i) {
        if (expected_.valid() && !verify_partial()) {
            // verify_partial has already removed the file and set the error, so the last attempt
            // has nothing left to clean up.
            if (i >= options_.max_retries) return Next::Stop;
            LOG_ERROR(kClientTag) << "[Download] " << result_.error << "; retrying from scratch";
            return start_over();
        }
        move_into_place();
        // Also returned when the move failed: result_ then says Failed, and the partial file stays
        // where it is without another transfer.
        return Next::Return;
    }

    // A failed check removes the partial file.
    bool verify_partial() {
        // The check reads the partial file, before the move, so content that fails it does not
        // reach the destination path.
        const FileHashResult check = HttpClient::verify_file_hash(partial_path_, expected_);
        if (check.ok) {
            LOG_INFO(kDownloadTag) << "Hash verified for " << destination_;
            return true;
        }
        result_.outcome = DownloadOutcome::Failed;
        result_.error = "Download content verification failed for " + destination_ + ": " + check.error;
        std::error_code ec;
        fs::remove(partial_, ec);
        return false;
    }

    // Renames the partial file onto the destination, else copies it over.
    void move_into_place() {
        std::error_code ec;
        fs::rename(partial_, dest_, ec);
        if (!ec) return;
        std::error_code copy_ec;
        fs::copy_file(partial_, dest_, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) {
            result_.outcome = DownloadOutcome::Failed;
            result_.error = "Download succeeded but failed to rename file: " + copy_ec.message();
            return;
        }
        // The copy is complete by now; a leftover partial file does not change the result, so this
        // error is ignored.
        fs::remove(partial_, copy_ec);
    }

    Next after_failure(int i) {
        const int32_t status = result_.http_status;
        // 408 and 429 are left out because they describe a passing state of the server or the
        // connection, so they go on to the retry path below.
        if (status >= 400 && status <= 499 && status != 408 && status != 429) {
            // The server refuses this file: asking again will not change that.
            LOG_ERROR(kClientTag) << "[Download] " << result_.error;
            if (exists_or_throw(partial_)) fs::remove(partial_);
            return Next::Stop;
        }
        // Tested before the attempt limit, so the partial file and validator survive even on the
        // last attempt. The loop then ends by itself, and give_up tells where the partial file is.
        if (result_.outcome == DownloadOutcome::Resumable) {
            LOG_WARNING(kClientTag) << "[Download] Connection interrupted (attempt " << (i + 1)
                                    << "): " << result_.curl_error;
            return Next::Retry;
        }
        // Leaving before the removal below keeps the partial file of a last failed attempt on
        // disk.
        if (i >= options_.max_retries) return Next::Stop;
        LOG_ERROR(kClientTag) << "[Download] Error (attempt " << (i + 1) << "): " << result_.error;
        if (exists_or_throw(partial_)) {
            LOG_WARNING(kClientTag) << "[Download] Removing incomplete file for fresh retry...";
            fs::remove(partial_);
        }
        return start_over();
    }

    Next start_over() {
        // Offset and validator are cleared together: a validator kept from discarded bytes would
        // be attached to those of a different answer.
        offset_ = 0;
        validator_.clear();
        return Next::Retry;
    }

    DownloadResult give_up(int attempts) {
        // Done before the size is read below, so an empty file is neither left behind nor
        // announced as preserved.
        drop_empty_partial(partial_);
        result_.error =
            "Download failed after " + std::to_string(attempts) + " attempts.\n" + "Last error: " + result_.error;
        if (int64_t size = partial_size(partial_); size > 0) {
            result_.error += "\n\nPartial file preserved: " + partial_path_ + "\nPartial size: " + fixed1(mb(size)) +
                             " MB" + "\n\nRun the command again to resume from where it left off.";
        }
        return result_;
    }

    const std::string& url_;
    const std::string& destination_;
    const DownloadOptions& options_;
    const ExpectedHash expected_;
    const std::string partial_path_;
    const fs::path dest_;
    const fs::path partial_;
    DownloadResult result_;
    int64_t offset_ = 0;     // where the next attempt starts
    std::string validator_;  // of the answer the partial file's bytes came from
    int64_t delay_ms_;       // before the next retry
};

}  // namespace

std::string url_origin(const std::string& url) {
    auto sep = url.find("://");
    // No scheme gives an empty origin, which differs from that of a full URL, so a redirect from
    // such a URL drops the caller's headers.
    if (sep == std::string::npos) return {};
    std::string scheme = to_lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information is not part of the origin. The last '@' is the separator, so
    // "user@Host:8080" leaves "Host:8080", which ends as host "host" and port "8080".
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    std::string port;
    // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
    // closing bracket. An unclosed bracket makes the whole text the host.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            host = authority;
        } else {
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        host = authority;
    }
    host = to_lower(host);
    // Filling in the default makes a URL with its standard port written out equal to one without
    // it, so a redirect between the two keeps the caller's headers.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + host + ":" + port;
}

DownloadResult HttpClient::download_attempt(const std::string& url, const std::string& partial_path,
                                            const DownloadOptions& options, const AttemptStart& start) {
    // The Attempt lives only for this expression, which is enough for the references it holds to
    // the arguments; its file and handle are released before the result reaches the caller.
    return Attempt(url, partial_path, options, start).run();
}

DownloadResult HttpClient::download_file(const std::string& url, const std::string& destination,
                                         const DownloadOptions& options) {
    return Download(url, destination, options).run();
}

}  // namespace nimbo::utils
