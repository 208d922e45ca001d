/*
 * Turns a search query into one HTTPS request for an RSS feed, and the feed into JSON results and
 * a plain text listing. Control runs from tool_web_search through run_web_search, which checks the
 * arguments, takes an admission slot, fetches, and hands the body to parse_rss_results. The feed
 * is scanned as text, without an XML parser: elements are cut out, entities decoded, markup
 * dropped and links vetted one item at a time. The admission object is the state that searches
 * share, limiting both how many run at once and how many start within a time window.
 */
#include "server/services/mcp/mcp_web_search.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/services/mcp/mcp_tool.h"
#include "server/utils/http/http_client.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr int kTimeoutSeconds = 8;
constexpr std::size_t kMaxBodyBytes = 262144;
// Counts bytes, not characters. The error text in checked_arguments repeats this number, so the
// two must change together.
constexpr std::size_t kMaxQueryBytes = 256;
// Serves both as the default and as the upper limit of max_results, and its value is also written
// out in that argument's error text.
constexpr std::size_t kMaxResults = 5;
// This and the next three limits are in bytes of cleaned UTF-8 text. clean_text stops before a
// character that would not fit whole.
constexpr std::size_t kTitleBytes = 180;
constexpr std::size_t kSnippetBytes = 420;
constexpr std::size_t kSourceBytes = 100;
constexpr std::size_t kDateBytes = 80;
constexpr std::size_t kMaxUrlBytes = 2048;
// Longest run between "&" and ";" that is looked up as an entity. With a longer one the "&" stays
// as plain text.
constexpr std::size_t kMaxEntityName = 11;
constexpr std::string_view kWhitespace = " \t\n\f\r";

bool is_space(char c) { return kWhitespace.find(c) != std::string_view::npos; }

// Maps A-Z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first `needle` in `text` from `from`, ASCII case ignored.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
    // The length test must come first, since substr throws when `at` lies beyond the end.
    return at + word.size() <= text.size() && find_ci(text.substr(at, word.size()), word) == 0;
}

// Followed directly by ">" or white space (true at `at`).
bool ends_name(std::string_view text, std::size_t at) {
    return at < text.size() && (text[at] == '>' || is_space(text[at]));
}

std::string trim_space(std::string_view text) { return utils::trim(text, kWhitespace); }

// Removes every trailing slash, so that joining a path gives exactly one slash and the prefix
// comparisons in unwrap_result_link match however the setting was written.
std::string without_trailing_slash(std::string provider) {
    while (provider.ends_with('/')) provider.pop_back();
    return provider;
}

// The code point of "#123" or "#x1F600" filling the whole name, if valid.
std::optional<uint32_t> numeric_reference(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = hex ? utils::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // Leaving as soon as the value passes the last Unicode code point also keeps a long digit
        // run from overflowing.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // Zero and the surrogate range D800-DFFF are not characters that may stand in UTF-8 text.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Names are matched with their case, so "AMP" is not found. Nothing is returned for an unknown
// name, and the caller then keeps the source text as it was.
std::optional<std::string> entity_text(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kNamed[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"#39", "'"}, {"nbsp", " "}};
    for (const auto& [entity, text] : kNamed) {
        if (name == entity) return std::string(text);
    }
    if (const std::optional<uint32_t> cp = numeric_reference(name)) {
        std::string out;
        utils::append_utf8(out, *cp);
        return out;
    }
    return std::nullopt;
}

// The end of a dropped tag starting at `open` ("<"), one past its last byte;
// npos when cleaning must stop there.
std::size_t skip_tag(std::string_view in, std::size_t open) {
    // A "<" with no ">" after it ends the cleaning, so a tag cut off midway does not reach the
    // output.
    if (open + 1 >= in.size() || in.find('>', open + 1) == std::string_view::npos) return std::string_view::npos;
    std::size_t name = open + 1;
    while (name < in.size() && is_space(in[name])) ++name;
    // For these two elements the content goes as well as the tags: "a<script>x>1</script>b" is
    // cleaned to "a b". The name must end right after the word, so "<styled>" is treated as an
    // ordinary tag.
    for (const std::string_view element : {std::string_view("script"), std::string_view("style")}) {
        if (!starts_with_ci(in, name, element) || !ends_name(in, name + element.size())) continue;
        const std::string closing = "</" + std::string(element);
        // Looks for the real end tag, passing over longer names such as "</scripts>".
        for (std::size_t at = find_ci(in, closing, name); at != std::string_view::npos;
             at = find_ci(in, closing, at + 1)) {
            if (!ends_name(in, at + closing.size())) continue;
            const std::size_t gt = in.find('>', at + closing.size());
            return gt == std::string_view::npos ? gt : gt + 1;
        }
        // Without an end tag the rest of the text counts as script or style content and is
        // dropped.
        return std::string_view::npos;
    }
    // The test at the top has shown that a ">" exists, so adding one cannot wrap npos round to 0.
    return in.find('>', open + 1) + 1;
}

struct SearchArguments {
    std::string query;
    std::string search_type = "web";
    std::size_t max_results = kMaxResults;
};

// Throws std::invalid_argument at the first bad argument. The defaults of SearchArguments stand
// for what the caller leaves out.
SearchArguments checked_arguments(const json& arguments) {
    SearchArguments checked;
    const auto query = arguments.find("query");
    if (query == arguments.end() || !query->is_string()) throw std::invalid_argument("query must be a nonempty string");
    checked.query = query->get<std::string>();
    bool visible = false;
    // The cast matters where char is signed: bytes of non-ASCII letters would be negative and a
    // query written wholly in such letters would look blank.
    for (const char c : checked.query) visible = visible || static_cast<unsigned char>(c) > 0x20;
    if (checked.query.empty() || checked.query.size() > kMaxQueryBytes || !visible) {
        throw std::invalid_argument("query must contain 1-256 UTF-8 bytes, not just whitespace");
    }
    // Unlike max_results, a null search_type is refused and does not select the default.
    if (const auto type = arguments.find("search_type"); type != arguments.end()) {
        if (!type->is_string() || (*type != "web" && *type != "news")) {
            throw std::invalid_argument("search_type must be 'web' or 'news'");
        }
        checked.search_type = type->get<std::string>();
    }
    if (const auto count = arguments.find("max_results"); count != arguments.end() && !count->is_null()) {
        // Booleans and floating-point numbers (even 3.0) are refused.
        bool in_range = false;
        // The JSON library keeps a parsed 3 as unsigned but an int set from C++ code as signed, so
        // both kinds are tested. 0, 6 and -1 are all refused.
        if (count->is_number_unsigned()) {
            in_range = count->get<uint64_t>() >= 1 && count->get<uint64_t>() <= kMaxResults;
        } else if (count->is_number_integer()) {
            in_range = count->get<int64_t>() >= 1 && count->get<int64_t>() <= static_cast<int64_t>(kMaxResults);
        }
        if (!in_range) throw std::invalid_argument("max_results must be an integer from 1 to 5");
        checked.max_results = count->get<std::size_t>();
    }
    return checked;
}

// Title, url and snippet are present in each result, and render() reads them without a test.
// "published_at" and "source" are left out when their cleaned text is empty.
json search_result(std::string_view item, std::string title, std::string url, std::string snippet) {
    json result = {{"title", std::move(title)}, {"url", std::move(url)}, {"snippet", std::move(snippet)}};
    XmlElement date = extract_xml_element(item, "pubDate");
    // Used only when the item has no pubDate or an empty one.
    if (date.text.empty()) date = extract_xml_element(item, "News:Date");
    if (std::string published =
            clean_text(date.text, {.limit = kDateBytes, .strip_markup = true, .decode_first = !date.cdata});
        !published.empty()) {
        result["published_at"] = std::move(published);
    }
    const XmlElement source = extract_xml_element(item, "News:Source");
    if (std::string name =
            clean_text(source.text, {.limit = kSourceBytes, .strip_markup = true, .decode_first = !source.cdata});
        !name.empty()) {
        result["source"] = std::move(name);
    }
    return result;
}

// CDATA content is literal text by the rules of XML, so an "&amp;" inside it must stay at this
// stage.
std::string decoded_unless_cdata(const XmlElement& element) {
    return element.cdata ? element.text : decode_html_entities(element.text);
}

// Numbers the results from 1 and gives each field its own line. Optional fields add no line when
// absent.
std::string render(const json& payload) {
    const json& results = payload["results"];
    if (results.empty()) return "No web search results were returned.";
    std::string text;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const json& result = results[i];
        text += "[" + std::to_string(i + 1) + "] " + result["title"].get<std::string>() + "\n";
        if (result.contains("source")) text += "Source: " + result["source"].get<std::string>() + "\n";
        if (result.contains("published_at")) text += "Published: " + result["published_at"].get<std::string>() + "\n";
        text += result["url"].get<std::string>() + "\n";
        text += result["snippet"].get<std::string>() + "\n";
    }
    return text;
}

// Read anew for each search. With no RuntimeConfig instance the built-in address is used, and it
// passes through the same check.
std::string configured_provider() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    const std::string provider = config ? config->web_search_provider() : "https://www.bing.com";
    // The environment form is not validated with the configuration file.
    if (!utils::is_https_origin(provider)) {
        throw std::runtime_error("The web_search_provider setting must be an https:// address with a host, not '" +
                                 provider + "'");
    }
    return without_trailing_slash(provider);
}

}  // namespace

// --- Admission ---------------------------------------------------------------

WebSearchAdmission::WebSearchAdmission(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Gives back the place taken in admit(). A slot without an owner holds none and must not lower the
// count.
WebSearchAdmission::Slot::~Slot() {
    if (owner_) owner_->in_flight_.fetch_sub(1);
}

WebSearchAdmission::Slot WebSearchAdmission::admit() {
    // Counting first and testing the earlier value keeps two threads from both taking the last
    // place. A refused caller undoes its own increment, as it has no Slot yet to do so.
    if (in_flight_.fetch_add(1) >= kInFlight) {
        in_flight_.fetch_sub(1);
        throw std::runtime_error("Too many concurrent web searches; try again shortly.");
    }
    // From here the Slot owns the place, so the rate limit's throw below releases it too.
    Slot slot(this);
    std::lock_guard lock(window_mutex_);
    // Read under the lock, so start times are queued in the order of their readings and the oldest
    // stays at the front for the loop that drops expired ones.
    const Clock::time_point now = now_();
    while (!starts_.empty() && now - starts_.front() >= kWindow) starts_.pop_front();
    // A refused search is not recorded, so repeated attempts do not lengthen the wait.
    if (starts_.size() >= kPerWindow) throw std::runtime_error("Web search rate limit reached; try again shortly.");
    starts_.push_back(now);
    return slot;
}

WebSearchAdmission& WebSearchAdmission::process() {
    // One instance for the whole process, so all calls of tool_web_search draw on the same limits.
    // Its initialization is thread-safe under the language rules.
    static WebSearchAdmission admission;
    return admission;
}

// --- The search --------------------------------------------------------------

std::string build_search_url(const std::string& provider, const std::string& query, const std::string& search_type) {
    // "news" selects the path "/news/search"; every other value selects "/search". Checking the
    // type is left to the caller.
    return without_trailing_slash(provider) + "/" + (search_type == "news" ? "news/search" : "search") +
           "?format=rss&q=" + utils::percent_encode(query, false);
}

json run_web_search(const json& arguments, const std::string& provider, WebSearchAdmission& admission) {
    // Comes before admission, so malformed arguments use up neither a slot nor a place in the rate
    // window.
    const SearchArguments checked = checked_arguments(arguments);
    // Must stay a named variable: it holds the place until the function returns or throws, through
    // both the fetch and the parsing.
    const WebSearchAdmission::Slot slot = admission.admit();
    const utils::HttpResponse response = utils::HttpClient::get(
        build_search_url(provider, checked.query, checked.search_type), {.timeout_s = kTimeoutSeconds,
                                                                         .policy = utils::HttpsOnly,
                                                                         .max_body_bytes = kMaxBodyBytes,
                                                                         .follow_redirects = false});
    // Redirects are not followed, so a 3xx reply ends here as an error as well.
    if (response.status_code != 200) {
        throw std::runtime_error("Search provider returned HTTP " + std::to_string(response.status_code));
    }
    json payload = parse_rss_results(response.body, checked.max_results, provider);
    payload["query"] = checked.query;
    payload["search_type"] = checked.search_type;
    return payload;
}

json tool_web_search(const json& arguments) {
    json payload = run_web_search(arguments, configured_provider(), WebSearchAdmission::process());
    // Rendered before the return statement moves the payload away.
    const std::string text = render(payload);
    return {{"content", json::array({make_text_content(text)})},
            {"structuredContent", std::move(payload)},
            {"isError", false}};
}

// --- The feed ----------------------------------------------------------------

json parse_rss_results(const std::string& body, std::size_t limit, const std::string& provider) {
    const std::string_view feed(body);
    // Tells a feed from some other page sent with status 200. A feed without items passes and
    // gives an empty result list.
    if (find_ci(feed, "<rss") == std::string_view::npos) {
        throw std::runtime_error("Search provider returned an unexpected response (possibly a block or CAPTCHA).");
    }
    json results = json::array();
    bool truncated = false;
    // Links already listed, compared in their unwrapped form, so two click links to the same
    // target count once.
    std::set<std::string> urls;
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = find_ci(feed, "<item", from);
        if (open == std::string_view::npos) break;
        // Passes over longer names that begin alike, such as "<items>". The 5 is the length of
        // "<item".
        if (!ends_name(feed, open + 5)) {
            from = open + 5;
            continue;
        }
        const std::size_t start_end = feed.find('>', open);
        const std::size_t close = start_end == std::string_view::npos ? start_end : find_ci(feed, "</item", start_end);
        const std::size_t close_end = close == std::string_view::npos ? close : feed.find('>', close);
        // An item whose end is missing, as in a body cut short, is dropped, and the results
        // gathered before it are kept.
        if (close_end == std::string_view::npos) break;
        // A view into the body, which outlives it. Element searches are confined to this item and
        // cannot pick up a neighbour's title or link.
        const std::string_view item = feed.substr(start_end + 1, close - start_end - 1);
        // Set before the item is judged, so each later `continue` moves on to the next item.
        from = close_end + 1;

        const XmlElement title_element = extract_xml_element(item, "title");
        std::string title =
            clean_text(title_element.text, {.limit = kTitleBytes, .decode_first = !title_element.cdata});
        // Suppose the feed holds "&lt;b&gt;A &amp;amp; B&lt;/b&gt;". Decoding gives "<b>A &amp;
        // B</b>", the first cleaning "A &amp; B" and the second "A & B".
        const std::string description = decoded_unless_cdata(extract_xml_element(item, "description"));
        std::string snippet = clean_text(description, {.limit = kSnippetBytes, .strip_markup = true});
        // Markup that arrived escaped is gone after the first pass; the
        // escapes it carried are resolved in the second.
        if (description.find('<') != std::string::npos && description.find('>') != std::string::npos) {
            snippet = clean_text(snippet, {.limit = kSnippetBytes, .decode_first = true});
        }
        std::string url = unwrap_result_link(decoded_unless_cdata(extract_xml_element(item, "link")), provider);
        // The order counts: an item without a title does not record its link, so a later titled
        // item with the same link is still taken.
        if (title.empty() || url.empty() || !urls.insert(url).second) continue;
        // Tested only once a further usable item is at hand. With a limit of 5, a sixth usable
        // item sets truncated, while surplus duplicates or items without a link do not.
        if (results.size() >= limit) {
            truncated = true;
            break;
        }
        results.push_back(search_result(item, std::move(title), std::move(url), std::move(snippet)));
    }
    return {{"results", std::move(results)}, {"truncated", truncated}};
}

// Returns the first element of that name, matched without regard to ASCII case. A missing element
// and a malformed one both give an empty text, so callers treat them alike.
XmlElement extract_xml_element(std::string_view fragment, std::string_view name) {
    const std::string open = "<" + std::string(name);
    std::size_t at = find_ci(fragment, open);
    // Keeps a search for "title" from stopping at a longer name such as "<titles>".
    while (at != std::string_view::npos && !ends_name(fragment, at + open.size())) {
        at = find_ci(fragment, open, at + open.size());
    }
    if (at == std::string_view::npos) return {};
    const std::size_t start_end = fragment.find('>', at);
    if (start_end == std::string_view::npos) return {};
    const std::string closing = "</" + std::string(name);
    const std::size_t close = find_ci(fragment, closing, start_end + 1);
    if (close == std::string_view::npos) return {};
    const std::size_t close_end = fragment.find('>', close + closing.size());
    if (close_end == std::string_view::npos) return {};
    const std::size_t after_name = close + closing.size();
    // Only white space may follow the name in the end tag: "</title >" is accepted, "</titles>"
    // gives an empty element.
    if (close_end > after_name && !is_space(fragment[after_name])) return {};
    const std::string_view inner = fragment.substr(start_end + 1, close - start_end - 1);
    // 12 is the length of the opening "<![CDATA[" (9) plus the closing "]]>" (3), so the two
    // markers cannot overlap and the subtraction below cannot wrap.
    if (inner.size() >= 12 && inner.starts_with("<![CDATA[") && inner.ends_with("]]>")) {
        return {.text = std::string(inner.substr(9, inner.size() - 12)), .cdata = true};
    }
    return {.text = std::string(inner)};
}

// Builds the output one whole character at a time and never exceeds the limit in bytes. Runs of
// white space, control bytes and dropped tags become one space, with none at either end. With
// limit 5, "ab  cé" gives "ab c": the "é" needs two bytes and only one is left.
std::string clean_text(std::string_view text, const CleanText& how) {
    const auto [limit, strip_markup, decode_first] = how;
    // Decoding comes before the scan, so with strip_markup set, tags that arrived escaped are
    // removed too.
    const std::string decoded = decode_first ? decode_html_entities(text) : std::string(text);
    const std::string_view in(decoded);
    std::string out;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < in.size() && out.size() < limit) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (strip_markup && in[i] == '<') {
            i = skip_tag(in, i);
            if (i == std::string_view::npos) break;
            // A dropped tag separates words, so "one<br>two" becomes "one two".
            pending_space = pending_space || !out.empty();
            continue;
        }
        if (byte < 0x21 || byte == 0x7F) {
            pending_space = pending_space || !out.empty();
            ++i;
            continue;
        }
        const std::size_t length = utils::utf8_sequence_length(in, i);
        // A zero length marks a byte that starts no usable sequence. It is skipped alone, without
        // adding a space, and the scan goes on at the next byte.
        if (length == 0) {
            ++i;
            continue;
        }
        // The waiting space is counted with the character that follows it, so the text never ends
        // in a space.
        if (out.size() + length + (pending_space ? 1 : 0) > limit) break;
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(in.substr(i, length));
        i += length;
    }
    return out;
}

// A single pass that does not read its own output again: "&amp;lt;" becomes "&lt;", not "<". An
// "&" that starts no known entity is copied as it stands.
std::string decode_html_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            const std::size_t semi = text.find(';', i + 1);
            if (semi != std::string_view::npos && semi - i - 1 <= kMaxEntityName) {
                if (const std::optional<std::string> replacement = entity_text(text.substr(i + 1, semi - i - 1))) {
                    out += *replacement;
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

std::string unwrap_result_link(std::string_view link, const std::string& provider_origin) {
    const std::string provider = without_trailing_slash(provider_origin);
    std::string url = trim_space(link);
    const std::string click = provider + "/news/apiclick.aspx?";
    const std::string plain_click = "http://" + click.substr(std::string_view("https://").size());
    const std::string* prefix = url.starts_with(click) ? &click : url.starts_with(plain_click) ? &plain_click : nullptr;
    if (prefix) {
        std::string target;
        const std::string_view rest = std::string_view(url).substr(prefix->size());
        // Walks the query parameters and takes the first "url=" that has a value. At the last one
        // `end` equals the size, so `start` passes it and the loop stops. With no such parameter
        // the target stays empty and the https test below refuses it.
        for (std::size_t start = 0; start <= rest.size();) {
            const std::size_t end = std::min(rest.find('&', start), rest.size());
            const std::string_view part = rest.substr(start, end - start);
            if (part.size() >= 5 && part.starts_with("url=")) {
                target = percent_decode(part.substr(4));
                break;
            }
            start = end + 1;
        }
        url = trim_space(target);
    }
    // These rules run after unwrapping, so a target taken from a click link has to meet them as
    // well.
    if (url.starts_with(provider + "/ck/") || !url.starts_with("https://") || url.size() > kMaxUrlBytes) return {};
    // The length 10 takes in the literal's terminating NUL, so a NUL byte, such as one decoded
    // from "%00", is refused along with the nine visible entries.
    if (url.find_first_of(std::string_view(" \t\r\n<>\"'\\", 10)) != std::string::npos) return {};
    // Percent-decoding can produce any byte, so the encoding is tested on the decoded link.
    if (!utils::is_valid_utf8(url)) return {};
    const std::string_view after_scheme = std::string_view(url).substr(8);
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    // Refuses a missing host, user information before an "@", a port without a host and a colon
    // without a port.
    if (authority.empty() || authority.find('@') != std::string_view::npos || authority.front() == ':' ||
        authority.back() == ':') {
        return {};
    }
    return url;
}

// Decodes once, so "%2541" gives "%41". An incomplete or non-hex escape is copied unchanged, and
// "+" stays a plus sign.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && utils::hex_digit_value(text[i + 1]) >= 0 &&
            utils::hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(utils::hex_digit_value(text[i + 1]) * 16 + utils::hex_digit_value(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace nimbo
