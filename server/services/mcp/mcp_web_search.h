#pragma once
// "nimbari_web_search": a web or news search on the provider's RSS feed over
// HTTPS (the `web_search_provider` setting, an https:// origin). Only the
// query and the search type leave the machine; linked pages are never
// fetched. At most two searches run at once and twenty start per minute,
// process-wide; the feed becomes at most five clean results with verified
// https:// links.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// The two limits of searches: in flight at once, and started per window.
class WebSearchAdmission {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int32_t kInFlight = 2;
    static constexpr std::size_t kPerWindow = 20;
    static constexpr Clock::duration kWindow = std::chrono::seconds(60);

    explicit WebSearchAdmission(std::function<Clock::time_point()> now = Clock::now);
    WebSearchAdmission(const WebSearchAdmission&) = delete;
    WebSearchAdmission& operator=(const WebSearchAdmission&) = delete;

    // Holds one in-flight slot until it goes.
    class Slot {
    public:
        explicit Slot(WebSearchAdmission* owner) : owner_(owner) {}
        Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        WebSearchAdmission* owner_;
    };

    // A slot for one search, counted in the window from now; throws
    // std::runtime_error "Too many concurrent web searches; try again
    // shortly." or "Web search rate limit reached; try again shortly.".
    Slot admit();

    // The one admission every MCP search passes.
    static WebSearchAdmission& process();

private:
    std::function<Clock::time_point()> now_;
    std::atomic<int32_t> in_flight_{0};
    std::mutex window_mutex_;
    std::deque<Clock::time_point> starts_;  // guarded by window_mutex_, oldest first
};

// The tool's handler: the numbered text listing and the payload as structured
// content. Every failure is thrown.
nlohmann::json tool_web_search(const nlohmann::json& arguments);

// The arguments checked, the search admitted, the feed fetched from
// `provider` and parsed: {"query", "search_type", "results", "truncated"}.
nlohmann::json run_web_search(const nlohmann::json& arguments, const std::string& provider,
                              WebSearchAdmission& admission);

// <provider>/search or /news/search, "?format=rss&q=" and the query percent-encoded.
std::string build_search_url(const std::string& provider, const std::string& query, const std::string& search_type);

// {"results": [...], "truncated": bool} of at most `limit` distinct items
// with a title and an accepted link, in feed order. A body without "<rss"
// throws the block-or-CAPTCHA message; broken items end the scan quietly.
nlohmann::json parse_rss_results(const std::string& body, std::size_t limit, const std::string& provider);

struct XmlElement {
    std::string text{};
    bool cdata = false;  // the whole inner text was one CDATA section, given without its markers
};
// The first element of the name (ASCII case ignored; attributes ignored).
XmlElement extract_xml_element(std::string_view fragment, std::string_view name);

// How clean_text reads its text.
struct CleanText {
    std::size_t limit = 0;      // bytes
    bool strip_markup = false;  // tags become spaces, script and style elements vanish
    bool decode_first = false;  // character references are decoded before anything else
};

// One line of at most `limit` bytes, never cutting a UTF-8 sequence: control
// bytes and (with strip_markup) tags become single spaces between words,
// script and style elements vanish, ill-formed bytes are dropped.
std::string clean_text(std::string_view text, const CleanText& how);
// The named references amp, lt, gt, quot, apos, nbsp and numeric ones to
// valid code points; anything else stays as written. One pass.
std::string decode_html_entities(std::string_view text);
// The result URL of a feed link: the target of the provider's news
// click-tracking link, else the link; "" when it is refused (not https://, the
// provider's web click-tracking path, too long, unsafe characters, ill-formed
// UTF-8, an empty authority or one with user info).
std::string unwrap_result_link(std::string_view link, const std::string& provider);
// "%" and two hex digits become the byte; everything else, "+" included, stays.
std::string percent_decode(std::string_view text);

}  // namespace nimbo
