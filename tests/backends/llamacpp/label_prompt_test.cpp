// The label prompt of rule-head classification: its layout, token spans from
// the child's pieces, and the fitting of labels and text into the window.

#include "server/backends/llamacpp/label_prompt.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One token per code point, its piece the code point's bytes.
json char_tokens(const std::string& text) {
    json tokens = json::array();
    for (size_t i = 0; i < text.size();) {
        size_t end = i + 1;
        while (end < text.size() && continuation(text[end])) ++end;
        tokens.push_back({{"id", static_cast<unsigned char>(text[i])}, {"piece", text.substr(i, end - i)}});
        i = end;
    }
    return tokens;
}

// One token per byte; a byte that is no whole code point comes as a list of byte values.
json byte_tokens(const std::string& text) {
    json tokens = json::array();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        tokens.push_back({{"id", byte}, {"piece", byte < 0x80 ? json(std::string(1, c)) : json::array({byte})}});
    }
    return tokens;
}

// A tokenizer that records what it was asked.
struct Recorder {
    std::function<json(const std::string&)> tokenize = char_tokens;
    std::vector<std::string> calls;
    PromptTokenizerFn fn() {
        return [this](const std::string& text) {
            calls.push_back(text);
            return tokenize(text);
        };
    }
};

std::string text_of(const LabelPrompt& prompt) { return prompt.text.substr(prompt.text_start); }

TEST(LabelPromptLayout, LabelsThenText) {
    const LabelPrompt two = build_label_prompt({"a", "b"}, "hello");
    EXPECT_EQ(two.text, "Categories:\n- a\n- b\n\nText:\nhello");
    EXPECT_EQ(two.label_spans, (std::vector<TokenSpan>{{14, 15}, {18, 19}}));
    EXPECT_EQ(two.text_start, 27u);
    EXPECT_EQ(two.marker_start, 0u);
    EXPECT_EQ(two.marker_end, 0u);
    EXPECT_TRUE(two.tokens.is_null());
    EXPECT_FALSE(two.truncated || two.text_untokenized);

    EXPECT_EQ(build_label_prompt({"a", "b"}, "").text.size(), 27u);
    EXPECT_EQ(build_label_prompt({"only"}, "t").text, "Categories:\n- only\n\nText:\nt");
}

TEST(LabelPromptSpans, PiecesLaidEndToEndMustCoverTheInput) {
    const json tokens = {
        {{"id", 1}, {"piece", "ab"}}, {{"id", 2}, {"piece", json::array({0xC3, 0xA9})}}, {{"id", 3}, {"piece", ""}}};
    EXPECT_EQ(token_spans(tokens, 4), (std::vector<TokenSpan>{{0, 2}, {2, 4}, {4, 4}}));
    EXPECT_TRUE(token_spans(json::array(), 0).empty());

    const std::string no_pieces = "llama-server /tokenize returned no token pieces";
    for (const json& bad : {json(), json::object(), json{1, 2}, json{{{"id", 1}}}, json{{{"piece", 5}}}}) {
        try {
            token_spans(bad, 0);
            ADD_FAILURE() << bad.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), no_pieces) << bad.dump();
        }
    }
    try {
        token_spans(tokens, 9);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "llama-server token pieces cover 4 bytes of a 9-byte input, so nimbarid cannot tell which tokens "
                     "hold each label");
    }
}

TEST(LabelPromptCut, MiddleCutByCharactersKeepsAThirdFromTheStart) {
    EXPECT_EQ(cut_middle_by_chars("abcdef", 6), "abcdef");
    EXPECT_EQ(cut_middle_by_chars("abcdefghij", 6), "abghij");               // 2 from the start, 4 from the end
    EXPECT_EQ(cut_middle_by_chars("\xc3\xa9\xc3\xa8xyz", 3), "\xc3\xa9yz");  // code points, not bytes
    const std::string big = std::string(10000, 'x') + std::string(10000, 'y');
    // The first 5120 and the last 10240 (240 of them still x).
    EXPECT_TRUE(cut_middle_by_chars(big, 15360) == std::string(5360, 'x') + std::string(10000, 'y'));
}

TEST(LabelPromptFit, LabelsThatCannotFitAreRefused) {
    const auto refusal = [](const std::vector<std::string>& labels, int window, size_t special) -> std::string {
        Recorder recorder;
        try {
            fit_label_prompt(labels, "text", {.window = window, .special_tokens = special, .marker_tokens = 5},
                             recorder.fn());
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    // A label-only prompt of 3231 code points passes the size check at W = 100 (3231 / 32 = 100), 3232 do not.
    EXPECT_EQ(refusal({std::string(3209, 'l')}, 100, 0),
              "the label list needs 3231 tokens, and this model's window holds 100 with 8 reserved for markers and "
              "text. Send fewer or shorter labels.");
    EXPECT_EQ(refusal({std::string(3210, 'l')}, 100, 0),
              "the label list is far larger than this model's 100-token window (3232 characters of labels). Send "
              "fewer or shorter labels.");
    // The margin: W / 8 from 16 to 63 (40 gives 5, 26 gives 3), 8 above; the special tokens count too.
    EXPECT_EQ(refusal({std::string(13, 'l')}, 40, 3),  // 35 label tokens + 5 + 3 > 40
              "the label list needs 35 tokens, and this model's window holds 40 with 8 reserved for markers and text. "
              "Send fewer or shorter labels.");
    EXPECT_EQ(refusal({std::string(10, 'l')}, 40, 3), "");  // 32 + 8 = 40
    EXPECT_EQ(refusal({"a"}, 26, 0), "");                   // 23 + 3 = 26
    EXPECT_EQ(refusal({"ab"}, 26, 0),
              "the label list needs 24 tokens, and this model's window holds 26 with 3 reserved for markers and text. "
              "Send fewer or shorter labels.");
}

TEST(LabelPromptFit, ShortTextIsTokenizedOnlyInsideThePrompt) {
    Recorder recorder;
    const LabelPrompt fitted = fit_label_prompt({"a", "b"}, "hello", {.window = 64}, recorder.fn());
    EXPECT_EQ(fitted.text, "Categories:\n- a\n- b\n\nText:\nhello");
    EXPECT_FALSE(fitted.truncated);
    EXPECT_TRUE(fitted.text_untokenized);
    EXPECT_EQ(fitted.tokens, char_tokens(fitted.text));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"Categories:\n- a\n- b\n\nText:\n", fitted.text}));

    Recorder empty;
    const LabelPrompt no_text = fit_label_prompt({"a", "b"}, "", {.window = 64}, empty.fn());
    EXPECT_EQ(no_text.text, "Categories:\n- a\n- b\n\nText:\n");
    EXPECT_FALSE(no_text.truncated);
    EXPECT_EQ(empty.calls.size(), 2u);  // the label-only prompt and the full prompt, which are the same
}

TEST(LabelPromptFit, AnEmptyPieceMakesTheTextBeTokenizedAlone) {
    Recorder recorder;
    recorder.tokenize = [](const std::string& text) {
        json tokens = char_tokens(text);
        if (text.find('z') != std::string::npos) tokens.push_back({{"id", 0}, {"piece", ""}});
        return tokens;
    };
    const LabelPrompt fitted = fit_label_prompt({"a"}, "z", {.window = 64}, recorder.fn());
    EXPECT_FALSE(fitted.text_untokenized);
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "z"), 1);
}

TEST(LabelPromptFit, LongTextIsCutInTheMiddleAroundTheMarker) {
    // W 512, S 2, 30 label tokens: a budget of 480 tokens, so 15360 code points before any tokenizing.
    Recorder recorder;
    const std::string label(8, 'l');
    const std::string text = std::string(10000, 'x') + std::string(10000, 'y');
    const LabelPrompt fitted =
        fit_label_prompt({label}, text, {.window = 512, .special_tokens = 2, .marker_tokens = 5}, recorder.fn());
    // 475 tokens besides the marker's 5: 158 from the start, 317 from the end.
    EXPECT_EQ(text_of(fitted), std::string(158, 'x') + "\n...\n" + std::string(317, 'y'));
    EXPECT_TRUE(fitted.truncated);
    EXPECT_FALSE(fitted.text_untokenized);
    EXPECT_EQ(fitted.marker_start, fitted.text_start + 158);
    EXPECT_EQ(fitted.marker_end, fitted.marker_start + 5);
    ASSERT_EQ(recorder.calls.size(), 3u);  // labels, the character-cut text, the prompt
    EXPECT_TRUE(recorder.calls[1] == std::string(5360, 'x') + std::string(10000, 'y'));
    EXPECT_EQ(fitted.tokens.size(), 510u);
}

TEST(LabelPromptFit, TinyBudgetJoinsHeadAndTailWithoutMarker) {
    // One label: 23 label tokens, W 29, budget 6; the marker would take 5 of them.
    Recorder recorder;
    const LabelPrompt fitted =
        fit_label_prompt({"a"}, "abcdefghijklmnopqrst", {.window = 29, .marker_tokens = 5}, recorder.fn());
    EXPECT_EQ(text_of(fitted), "abqrst");
    EXPECT_EQ(fitted.marker_start, fitted.marker_end);
    EXPECT_TRUE(fitted.truncated);
}

TEST(LabelPromptFit, CutsNeverSplitACodePoint) {
    // Byte tokens over two-byte characters: each cut moves to the start of a whole character.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\xc3\xa9";
    Recorder recorder;
    recorder.tokenize = byte_tokens;
    const LabelPrompt fitted = fit_label_prompt({"a"}, text, {.window = 45, .marker_tokens = 5}, recorder.fn());
    const std::string kept = text_of(fitted);
    EXPECT_TRUE(fitted.truncated);
    const size_t marker = kept.find("\n...\n");
    ASSERT_NE(marker, std::string::npos);
    const std::string head = kept.substr(0, marker);
    const std::string tail = kept.substr(marker + 5);
    EXPECT_EQ(head.size() % 2, 0u) << kept;
    EXPECT_EQ(tail.size() % 2, 0u) << kept;
    EXPECT_FALSE(head.empty() || tail.empty()) << kept;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(LabelPromptFit, PromptStillTooLongIsTrimmedAtTheTextsEnd) {
    // Alone, the text tokenizes two characters to a token; inside the prompt, one to a token.
    Recorder recorder;
    recorder.tokenize = [](const std::string& text) {
        if (text.rfind("Categories:", 0) == 0) return char_tokens(text);
        json tokens = json::array();
        for (size_t i = 0; i < text.size(); i += 2) tokens.push_back({{"id", 1}, {"piece", text.substr(i, 2)}});
        return tokens;
    };
    // 23 label tokens, W 64: budget 41; 80 characters are 40 tokens alone but 80 in the prompt.
    const std::string text(80, 't');
    const LabelPrompt fitted = fit_label_prompt({"a"}, text, {.window = 64}, recorder.fn());
    EXPECT_EQ(text_of(fitted), std::string(41, 't'));
    EXPECT_TRUE(fitted.truncated);
    EXPECT_EQ(recorder.calls.size(), 4u);  // labels, text, the prompt, the trimmed prompt
}

TEST(LabelPromptFit, PiecesThatMissBytesFailEveryFitting) {
    Recorder recorder;
    recorder.tokenize = [](const std::string& text) {
        json tokens = char_tokens(text);
        tokens.erase(tokens.end() - 1);
        return tokens;
    };
    EXPECT_THROW(fit_label_prompt({"a"}, "text", {.window = 64}, recorder.fn()), std::runtime_error);
}

}  // namespace
