// Large JSON bodies parsed with their long strings left in the text: the
// document, the refusals left to the JSON library, the resolution of the
// stand-ins when a body is sent.

#include "server/utils/http/json_long_strings.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {
namespace {

using json = nlohmann::json;
using utils::LongStrings;

// The long strings below hold at least 200 characters and the short ones far fewer, so no case
// depends on the exact boundary.
constexpr std::size_t kMin = 64;
// chat_with puts its image string six levels down, far inside this bound; the "too deep" case adds
// 70 arrays to go past it.
constexpr int kNesting = 64;

std::string joined(const std::vector<std::string_view>& parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part);
    return text;
}

// A chat body whose one message holds `content` (JSON text of a string).
std::string chat_with(const std::string& content, const std::string& model = R"("tiny")") {
    // Both arguments are spliced in as raw JSON text, quotes included, so a case can pass
    // malformed strings. The content goes in twice, as an image url and as a text, which gives two
    // long strings at different depths.
    return R"({"model": )" + model + R"(, "max_tokens": 4, "messages": [{"role": "user", "content": [)" +
           R"({"type": "text", "text": "what is it?"}, {"type": "image_url", "image_url": {"url": )" + content +
           R"(}}, {"type": "text", "text": )" + content + "}]}]}";
}

TEST(LongStrings, TheDocumentIsTheLibrarysButForTheLongStringsWhichGoOutAsTheTextHeldThem) {
    const std::string plain(200, 'A');
    const std::string cases[] = {
        "\"data:image/png;base64," + plain + "\"",
        // Escapes of every kind, a surrogate pair, multi-byte UTF-8, a NUL escape.
        "\"" + plain + R"(\n\t\"\\\/\b\f\r \u00e9 \uD83D\uDE00 \u0000 caf)" +
            "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
    };
    for (const std::string& content : cases) {
        const std::string text = chat_with(content);
        json document;
        const auto strings = LongStrings::parse(text, kMin, kNesting, document);
        ASSERT_TRUE(strings) << content;
        const json whole = json::parse(text);
        EXPECT_NE(document, whole);
        EXPECT_EQ(document["model"], "tiny");
        EXPECT_EQ(document["max_tokens"], 4);
        EXPECT_EQ(document["messages"][0]["content"][0]["text"], "what is it?");

        // The document as sent: the library's text with the strings as they came, not copied.
        const std::string serialized = document.dump();
        // The pieces are views, some of them into the request text itself, so both that text and
        // the serialized document must outlive them.
        const std::vector<std::string_view> parts = strings->pieces(serialized);
        EXPECT_EQ(json::parse(joined(parts)), whole);
        int from_text = 0;
        // A piece that begins inside the buffer of the request text was taken from there without a
        // copy. It has to be the whole string as it was written, with its quotes and its escapes
        // still undecoded.
        for (const std::string_view part : parts)
            if (part.data() >= text.data() && part.data() < text.data() + text.size()) {
                EXPECT_EQ(part, content);
                ++from_text;
            }
        // One for each of the two places where chat_with puts the content.
        EXPECT_EQ(from_text, 2);

        json materialized = document;
        strings->materialize(materialized);
        EXPECT_EQ(materialized, whole);
    }
}

TEST(LongStrings, WhatTheLibraryWouldRefuseOrHoldsNoLongStringIsLeftToTheLibrary) {
    const std::string plain(200, 'A');
    const std::string long_string = "\"" + plain + "\"";
    struct Case {
        const char* why;
        std::string text;
        // Tells the two reasons for a refusal apart: true is text that is not valid JSON, false is
        // valid JSON that this parser hands back, for want of a suitable long string or for its
        // depth.
        bool library_refuses;
    };
    const Case cases[] = {
        {"only short strings", chat_with(R"("short")"), false},
        {"a long top-level member", chat_with(R"("short")", long_string), false},
        {"a long key", R"({"messages": [{)" + long_string + R"(: 1}]})", false},
        {"a control byte", chat_with("\"" + plain + "\x01\""), true},
        {"an unknown escape", chat_with("\"" + plain + R"(\x")"), true},
        {"a lone low surrogate", chat_with("\"" + plain + R"(\uDC00")"), true},
        {"a high surrogate alone", chat_with("\"" + plain + R"(\uD800 ")"), true},
        {"a short unicode escape", chat_with("\"" + plain + R"(\u12")"), true},
        {"a byte of no UTF-8 sequence", chat_with("\"" + plain + "\xC0\xAF\""), true},
        {"an unterminated string", R"({"messages": [")" + plain, true},
        {"a missing comma", R"({"messages": [)" + long_string + " " + long_string + "]}", true},
        {"a trailing comma", R"({"messages": [)" + long_string + ",]}", true},
        {"too deep", R"({"messages": [)" + std::string(70, '[') + long_string + std::string(70, ']') + "]}", false},
    };
    for (const Case& c : cases) {
        // The marker value shows that a refused parse leaves the output argument alone.
        json document = "untouched";
        EXPECT_FALSE(LongStrings::parse(c.text, kMin, kNesting, document)) << c.why;
        EXPECT_EQ(document, "untouched") << c.why;
        // With exceptions switched off the library returns a discarded value for bad text, which
        // lets valid and invalid cases share one check.
        EXPECT_EQ(json::parse(c.text, nullptr, false).is_discarded(), c.library_refuses) << c.why;
    }
}

TEST(LongStrings, OnlyTheBodysOwnStandInsAreResolved) {
    const std::string text = chat_with("\"" + std::string(200, 'B') + "\"");
    json first;
    json second;
    const auto strings = LongStrings::parse(text, kMin, kNesting, first);
    const auto other = LongStrings::parse(text, kMin, kNesting, second);
    ASSERT_TRUE(strings && other);
    const std::string url = first["messages"][0]["content"][1]["image_url"]["url"];
    EXPECT_NE(url, second["messages"][0]["content"][1]["image_url"]["url"]);
    // A copy elsewhere in another document resolves too; another body's, or a forged one, does not.
    json sent = {{"copy", url},
                 {"other", second["messages"][0]["content"][1]["image_url"]["url"]},
                 {"forged", "\x01" + url.substr(1, url.size() - 3) + "9\x01"}};
    const std::string serialized = sent.dump();
    const json resolved = json::parse(joined(strings->pieces(serialized)));
    EXPECT_EQ(resolved["copy"], std::string(200, 'B'));
    EXPECT_EQ(resolved["other"], sent["other"]);
    EXPECT_EQ(resolved["forged"], sent["forged"]);
    EXPECT_FALSE(other->names_any(json{{"copy", url}}.dump()));
}

TEST(LongStrings, ASendResolvesOnlyTheStringsItIsHanded) {
    const std::string text = chat_with("\"" + std::string(200, 'C') + "\"");
    json document;
    const auto strings = LongStrings::parse(text, kMin, kNesting, document);
    ASSERT_TRUE(strings);
    const std::string body = document.dump();
    EXPECT_EQ(json::parse(utils::resolved_body_text(strings.get(), body)), json::parse(text));
    // Gives back the pointer it was handed if the body names one of its strings, and null
    // otherwise.
    EXPECT_EQ(utils::long_strings_named_in(strings.get(), body), strings.get());
    // None, or those of another request's text: the body goes as it is.
    json unrelated;
    const auto other = LongStrings::parse(text, kMin, kNesting, unrelated);
    const LongStrings* const handed_cases[] = {nullptr, other.get()};
    for (const LongStrings* handed : handed_cases) {
        EXPECT_EQ(utils::long_strings_named_in(handed, body), nullptr);
        // A single piece means the body was not split anywhere.
        EXPECT_EQ(utils::resolve_long_strings(handed, body).size(), 1u);
        EXPECT_EQ(utils::resolved_body_text(handed, body), body);
    }
}

}  // namespace
}  // namespace nimbo
