/*
 * Exercises web search from its arguments to its cleaned results, without any network: the
 * provider is a constant and feeds are strings built here. Argument checks and admission limits
 * are driven through run_web_search and WebSearchAdmission, the latter with a clock the test moves
 * by hand. Feed text then goes through parse_rss_results, which picks out items, unwraps their
 * links and cleans their text; later tests call those smaller steps directly to pin their edge
 * cases. Failures are compared by their exact message.
 */
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_web_search.h"

using nlohmann::json;
using namespace nimbo;
using namespace std::chrono_literals;

namespace {

// Links on this host are unwrapped or dropped by the parser, so items meant to survive with their
// own link point to other hosts.
const std::string kProvider = "https://search.example";

// The parts are pasted in unescaped, so a caller has to write XML entities itself, as the click
// link below does with &amp;.
std::string item(const std::string& title, const std::string& link, const std::string& extra = "") {
    return "<item><title>" + title + "</title><link>" + link + "</link>" + extra + "</item>";
}

std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss><channel>" + items + "</channel></rss>";
}

json parse(const std::string& items, std::size_t limit = 5) { return parse_rss_results(feed(items), limit, kProvider); }

// Gives an empty string when nothing is thrown, so a check that expects a message also fails if
// the call succeeds.
std::string message_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(WebSearch, TheRequestCarriesOnlyTheQueryAndTheSearchType) {
    // A space becomes %20 rather than a plus sign.
    EXPECT_EQ(build_search_url(kProvider, "two words", "web"), kProvider + "/search?format=rss&q=two%20words");
    // The provider's trailing slash is not doubled, é is escaped as its two UTF-8 bytes, and ~
    // stays as it is.
    EXPECT_EQ(build_search_url(kProvider + "/", "caf\xc3\xa9 & ~x", "news"),
              kProvider + "/news/search?format=rss&q=caf%C3%A9%20%26%20~x");
}

TEST(WebSearch, ArgumentsAreCheckedBeforeAnySearchIsAdmitted) {
    const std::string query_fault = "query must contain 1-256 UTF-8 bytes, not just whitespace";
    const std::string count_fault = "max_results must be an integer from 1 to 5";
    // Types are strict: 2.0 is refused though it is whole, true is not taken as 1, and a null
    // search_type is not treated as absent. The 257-byte query is one byte over the limit.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "query must be a nonempty string"},
        {{{"query", 5}}, "query must be a nonempty string"},
        {{{"query", ""}}, query_fault},
        {{{"query", "   \t"}}, query_fault},
        {{{"query", std::string(257, 'a')}}, query_fault},
        {{{"query", "q"}, {"search_type", "images"}}, "search_type must be 'web' or 'news'"},
        {{{"query", "q"}, {"search_type", nullptr}}, "search_type must be 'web' or 'news'"},
        {{{"query", "q"}, {"max_results", 0}}, count_fault},
        {{{"query", "q"}, {"max_results", 6}}, count_fault},
        {{{"query", "q"}, {"max_results", 2.0}}, count_fault},
        {{{"query", "q"}, {"max_results", true}}, count_fault},
        {{{"query", "q"}, {"max_results", "3"}}, count_fault},
        {{{"query", "q"}, {"max_results", -1}}, count_fault},
    };
    WebSearchAdmission admission;
    for (const auto& [arguments, fault] : cases) {
        EXPECT_EQ(message_of([&] { run_web_search(arguments, kProvider, admission); }), fault) << arguments.dump();
    }
    // None was admitted: twenty searches still fit the window.
    for (int i = 0; i < 20; ++i) admission.admit();
}

TEST(WebSearch, TwoSearchesRunAtOnceAndTwentyStartPerMinute) {
    // Time moves only when the test assigns to now, because the lambda reads that variable by
    // reference.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    WebSearchAdmission admission([&now] { return now; });
    {
        // A slot is taken for as long as its Slot object lives. Both are named here so that they
        // overlap and the third admit is refused; the closing brace gives them back.
        const WebSearchAdmission::Slot first = admission.admit();
        const WebSearchAdmission::Slot second = admission.admit();
        EXPECT_EQ(message_of([&] { admission.admit(); }), "Too many concurrent web searches; try again shortly.");
    }
    const auto oldest = now;
    // Eighteen more starts, at oldest + 1s to oldest + 18s, bring the total to twenty. Each
    // returned Slot dies at the end of its statement, so the concurrency limit is not what stops
    // the next one.
    for (int i = 2; i < 20; ++i) {
        now += 1s;
        admission.admit();
    }
    now = oldest + 59s;
    EXPECT_EQ(message_of([&] { admission.admit(); }), "Web search rate limit reached; try again shortly.");
    // Refused searches took no slot and counted no start; the two oldest
    // starts leave the window exactly a minute after they were admitted.
    now = oldest + 60s;
    // The eighteen later starts are still in the window, so two more fill it to twenty and the
    // third is refused.
    admission.admit();
    admission.admit();
    EXPECT_EQ(message_of([&] { admission.admit(); }), "Web search rate limit reached; try again shortly.");
}

TEST(WebSearch, FeedItemsBecomeAtMostTheLimitOfDistinctSafeResults) {
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += item("T" + std::to_string(i), "https://a.example/" + std::to_string(i));
    // Seven items against the default limit of 5 leave two out and set truncated; a limit of 7
    // leaves none out.
    json parsed = parse(seven);
    EXPECT_EQ(parsed["results"].size(), 5u);
    EXPECT_EQ(parsed["truncated"], true);
    EXPECT_EQ(parse(seven, 7)["truncated"], false);

    std::string repeat;
    for (int i = 0; i < 5; ++i) repeat += item("T", "https://a.example/" + std::to_string(i));
    // The sixth item repeats the first link. Five distinct results fill the limit exactly, and a
    // dropped duplicate does not count as truncation.
    repeat += item("Again", "https://a.example/0");
    EXPECT_EQ(parse(repeat)["truncated"], false);

    const std::string click =
        kProvider + "/news/apiclick.aspx?ref=x&amp;url=https%3a%2f%2fnews.example%2fstory&amp;c=1";
    parsed =
        parse(item("Story", click, "<News:Source>Daily</News:Source><pubDate>Mon, 1 Jan</pubDate>") +
              item("NoUrl", kProvider + "/news/apiclick.aspx?ref=x") + item("Tracked", kProvider + "/ck/a?x=1") +
              item("Plain", "http://plain.example/") + item("User", "https://me@host.example/") +
              item("Port", "https://:443/") + item("Quote", "https://a.example/\"x") + item("", "https://a.example/e") +
              item(" \t ", "https://a.example/w") + "<itemized>x</itemized>" + item("Last", "https://a.example/z"));
    EXPECT_EQ(parsed, json::parse(R"({"truncated": false, "results": [
        {"title": "Story", "url": "https://news.example/story", "snippet": "", "source": "Daily", "published_at": "Mon, 1 Jan"},
        {"title": "Last", "url": "https://a.example/z", "snippet": ""}]})"));

    EXPECT_EQ(message_of([] { parse_rss_results("<html>captcha</html>", 5, kProvider); }),
              "Search provider returned an unexpected response (possibly a block or CAPTCHA).");
    EXPECT_EQ(parse_rss_results("<RSS version=\"2.0\"></RSS>", 5, kProvider),
              json::parse(R"({"results": [], "truncated": false})"));
    // A feed cut off in the middle of an item keeps the complete items before it.
    EXPECT_EQ(
        parse_rss_results("<RSS>" + item("T", "https://a.example/") + "<item><title>cut", 5, kProvider)["results"],
        json::parse(R"([{"title": "T", "url": "https://a.example/", "snippet": ""}])"));
}

TEST(WebSearch, TitlesAndSnippetsAreCleanedToOneLine) {
    // Returns a copy, since plain auto drops the reference into the temporary parse result.
    const auto first = [](const std::string& items) { return parse(items)["results"][0]; };
    EXPECT_EQ(first(item("Fish &amp; chips", "https://a.example/"))["title"], "Fish & chips");
    // CDATA is literal text, so the entity inside it stays undecoded.
    EXPECT_EQ(first(item("<![CDATA[Fish &amp; chips]]>", "https://a.example/"))["title"], "Fish &amp; chips");
    EXPECT_EQ(first(item("a <b>bold</b>\n\tline", "https://a.example/"))["title"], "a <b>bold</b> line");
    // Decoding the XML gives <b>word</b> &amp; more; the snippet then loses its tags and has the
    // remaining entity decoded once more.
    const std::string description = "<description>&lt;b&gt;word&lt;/b&gt; &amp;amp; more</description>";
    EXPECT_EQ(first(item("T", "https://a.example/", description))["snippet"], "word & more");
    EXPECT_EQ(
        first(item("T", "https://a.example/",
                   "<description>&lt;script type=x&gt;alert(1)&lt;/script&gt;plain words</description>"))["snippet"],
        "plain words");
    // A script element that never closes swallows the rest of the text, and a lone < does the same
    // below.
    EXPECT_EQ(first(item("T", "https://a.example/", "<description>&lt;script&gt;never ends</description>"))["snippet"],
              "");
    EXPECT_EQ(first(item("T", "https://a.example/", "<description>cut &lt; here</description>"))["snippet"], "cut");
    // Cut after the last whole character that fits, with no trailing space.
    const std::string long_title = std::string(178, 'a') + " \xc3\xa9";
    // The title is 178 + 1 + 2 = 181 bytes; é does not fit whole, and the space before it goes
    // too.
    EXPECT_EQ(first(item(long_title, "https://a.example/"))["title"], std::string(178, 'a'));

    // The literal is split because a b right after \x7f would be read as a further hex digit.
    EXPECT_EQ(clean_text("a\x01\x7f"
                         "b \xff c",
                         {.limit = 100}),
              "a b c");
    EXPECT_EQ(clean_text("x<br/>y<p>z", {.limit = 100, .strip_markup = true}), "x y z");
    // Each euro sign takes three bytes, so a limit of 5 has room for one.
    EXPECT_EQ(clean_text("\xe2\x82\xac\xe2\x82\xac", {.limit = 5}), "\xe2\x82\xac");
    // One pass only: &amp;amp; ends as &amp;. Zero, a surrogate, unknown names and the upper-case
    // &AMP; stay as written.
    EXPECT_EQ(decode_html_entities("&#x1F600;&#128512;&#0;&#xD800;&bogus;&AMP;&amp;amp;&#39;&nbsp;&"),
              "\xf0\x9f\x98\x80\xf0\x9f\x98\x80&#0;&#xD800;&bogus;&AMP;&amp;' &");
    EXPECT_EQ(percent_decode("%41%zz+%4"), "A%zz+%4");
    // Names match whole and without regard to case, so titles is passed over and TITLE with an
    // attribute is found.
    EXPECT_EQ(extract_xml_element("<titles>x</titles><TITLE a=1>y</TITLE>", "title").text, "y");
    EXPECT_EQ(extract_xml_element("<title>x</titlex>", "title").text, "");
}

TEST(WebSearch, LinksMustBeHttpsWithAHostAndNothingUnsafe) {
    const std::pair<std::string, std::string> cases[] = {
        {"  https://a.example/p?q=1  ", "https://a.example/p?q=1"},
        {kProvider + "/news/apiclick.aspx?url=https%3A%2F%2Fb.example%2F&x=1", "https://b.example/"},
        {"http://search.example/news/apiclick.aspx?a=1&url=https%3A%2F%2Fb.example%2F", "https://b.example/"},
        {kProvider + "/news/apiclick.aspx?url=", ""},
        {kProvider + "/ck/a?u=1", ""},
        {"http://a.example/", ""},
        {"HTTPS://a.example/", ""},
        {"https://", ""},
        {"https:///path", ""},
        {"https://a@b.example/", ""},
        {"https://a.example:/", ""},
        {"https://a.example/\\", ""},
        {"https://a.example/<", ""},
        {"https://a.example/\xff", ""},
        {"https://a.example/" + std::string(2048, 'x'), ""},
    };
    // An empty expected url means refused. A wrapper link on the provider may itself be http,
    // since only its target has to be https; the scheme is matched in lower case.
    for (const auto& [link, url] : cases) EXPECT_EQ(unwrap_result_link(link, kProvider), url) << link;
}

}  // namespace
