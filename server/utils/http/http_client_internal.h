#pragma once
// Pieces shared by the request and download halves of the HTTP client.

#include <curl/curl.h>
#include <netinet/in.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/http/http_client.h"

namespace nimbo::utils::http_detail {

inline constexpr const char* kUserAgent = "nimbo.cpp/1.0";
inline constexpr int kMaxRedirects = 5;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlMime = std::unique_ptr<curl_mime, MimeDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

void ensure_curl_global();

// How a body gathered whole is bounded: its limit (0: none), whether that
// keeps its head, and the budget its bytes are held against (null: none).
struct BodyBounds {
    size_t limit = 0;
    bool keeps_head = false;
    HeldAnswerBudget* budget = nullptr;
};
// A post's: kept_body_bytes keeps a head, else max_body_bytes and the budget.
BodyBounds post_body_bounds(const PostOptions& options);

// Why a body gathered whole stopped short.
enum class BodyOverflow { None, PastLimit, PastBudget };

// A body gathered whole, within a limit (0: none) and a budget (`held`'s).
struct GatheredBody {
    std::string* body = nullptr;
    size_t limit = 0;
    // The limit keeps the body's head: what lies past it is dropped and ends
    // the transfer, without an error.
    bool keeps_head = false;
    HeldAnswerBytes* held = nullptr;  // null: no budget
    BodyOverflow overflow = BodyOverflow::None;

    // Appends the bytes; false past the limit or the budget, `overflow` says which.
    bool append(const char* data, size_t length);
    // Whether a body announced at `length` bytes is refused before any is read.
    bool refuses_announced(uint64_t length);
    // Throws HttpResponseTooLargeException for an overflow the caller did not
    // ask for; nothing for None or a kept head.
    void throw_overflow() const;
};
CurlSlist build_header_list(const std::vector<std::string>& lines);
// A header line's name as sent and its value without the blanks around it;
// nothing for a line without a colon (a status line clears what was collected).
struct HeaderLine {
    std::string_view name;
    std::string_view value;
};
std::optional<HeaderLine> split_header_line(std::string_view line);
void collect_header_line(const char* data, size_t length, std::map<std::string, std::string>& headers);
// 301, 302, 303, 307 and 308: the redirects that are followed.
bool is_followed_status(long status);
bool is_credential_header(const std::string& name, const std::vector<std::string>& secret_headers);

// A plain-HTTP URL on a numeric IPv4 address, "http://a.b.c.d:port/path":
// the address, the path, and the start of a post's head to it: the request
// line, Host (the authority as the URL names it), User-Agent and Accept.
struct LoopbackTarget {
    sockaddr_in address{};
    std::string path;
    std::string head_start;
};
std::optional<LoopbackTarget> loopback_target(const std::string& url);
// A post's head to such a target as the loopback client writes it, but for
// its framing line and the blank line: the head's start, `headers` less the
// framing ones, and Content-Type (JSON unless the headers name one).
std::string loopback_head_fields(const LoopbackTarget& target, const HttpHeaders& headers);
// Whether one of the headers asks to close the connection after the reply.
bool asks_to_close(const HttpHeaders& headers);

// post_stream without libcurl, for a plain-HTTP URL on a numeric IPv4 address
// (a child): the response as post_stream fills it (status, curl_code, error),
// or nothing when the URL or policy is not one it takes.
std::optional<HttpResponse> post_stream_loopback(const std::string& url, const std::string& body,
                                                 const std::function<bool(const char*, size_t)>& on_chunk,
                                                 const StreamOptions& options);
// HttpClient::close_idle_connections.
void close_idle_loopback_connections(int port);
// HttpClient::replace_closed_stream_connections.
void replace_closed_loopback_connections();
// HttpClient::keep_idle_connections.
void keep_idle_loopback_connections(int port, HttpClient::IdleKeeping keeping);
// post the same way: the response and the transfer's code, or nothing; a
// body past its bounds throws as from post, stopped where it passed them.
std::optional<HttpResponse> post_loopback(const std::string& url, const std::string& body, const PostOptions& options,
                                          CURLcode& code);

}  // namespace nimbo::utils::http_detail
