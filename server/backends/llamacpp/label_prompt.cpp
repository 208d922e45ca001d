/*
 * Builds a prompt that lists labels and then a text, and shortens the text to fit a token window.
 * fit_label_prompt_once measures the labels, cuts the middle out of an oversized text, then
 * tokenizes the joined prompt and trims the text's end for a limited number of passes. Labels are
 * never shortened; a list that leaves too little room throws std::invalid_argument. Positions are
 * byte offsets found by adding up token piece lengths, so the pieces must cover the input exactly.
 * fit_label_prompt runs this once, and again when a shortcut taken in the first run proves
 * unfounded.
 */
#include "server/backends/llamacpp/label_prompt.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace nimbo::backends::llamacpp {

namespace {

constexpr int kMaxTrims = 8;
constexpr int64_t kCharsPerToken = 32;

// In UTF-8, bytes of the form 10xxxxxx continue a code point and never start one, so counting the
// other bytes counts code points.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether a cut at `at` keeps every code point whole.
bool cut_ok(const std::string& text, size_t at) { return at >= text.size() || !is_continuation(text[at]); }

// Byte offset of code point `n` (the text's length when it has fewer).
size_t code_point_offset(const std::string& text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (seen++ == n) return i;
    }
    return text.size();
}

std::string first_code_points(const std::string& text, size_t n) { return text.substr(0, code_point_offset(text, n)); }

// The start of the first token from `first` on where a cut keeps code points
// whole; the text's length when none does.
size_t tail_cut(const std::string& text, const std::vector<TokenSpan>& spans, size_t first) {
    // A token may begin inside a multi-byte character. Searching forward shortens the kept tail,
    // so the token budget still holds; head_cut searches backward for the same reason.
    for (size_t i = first; i < spans.size(); ++i)
        if (i == 0 || cut_ok(text, spans[i].first)) return spans[i].first;
    return text.size();
}

// The end of the last of the first `count` tokens where a cut keeps code points whole; 0 when none does.
size_t head_cut(const std::string& text, const std::vector<TokenSpan>& spans, size_t count) {
    for (size_t j = count; j >= 1; --j)
        if (cut_ok(text, spans[j - 1].second)) return spans[j - 1].second;
    return 0;
}

struct MiddleCut {
    // Byte offset in the cut text where the marker begins; it stays 0 when nothing was cut.
    size_t head_end = 0;
    size_t marker_length = 0;
};

// Keeps about a third of the budget from the text's start and the rest from its end, joined by the marker.
MiddleCut cut_middle_by_tokens(std::string& text, const std::vector<TokenSpan>& spans, int64_t budget,
                               size_t marker_tokens) {
    const size_t n = spans.size();
    std::string marker;
    int64_t keep = budget;
    // The marker is used only if at least two tokens of text remain beside it. With budget 100 and
    // a 4-token marker, 96 are kept: 32 from the start and 64 from the end.
    if (budget > static_cast<int64_t>(marker_tokens) + 1) {
        marker = kElisionMarker;
        keep = budget - static_cast<int64_t>(marker_tokens);
    }
    // The budget must be at least 1, or `keep - head` would go negative; the caller's margin check
    // ensures that.
    const auto head = static_cast<size_t>(std::max<int64_t>(1, keep / 3));
    const size_t tail = static_cast<size_t>(keep) - head;
    const size_t head_end = head_cut(text, spans, std::min(head, n));
    const size_t tail_start = tail == 0 ? text.size() : tail_cut(text, spans, n - std::min(tail, n));
    // Keeps the two parts from overlapping, which would repeat bytes of the text.
    size_t cut = std::max(tail_start, head_end);
    if (head_end == 0 && cut == text.size()) {
        // Neither side keeps anything: keep the text's end alone.
        marker.clear();
        cut = tail_cut(text, spans, n - std::min(static_cast<size_t>(budget), n));
    }
    text = text.substr(0, head_end) + marker + text.substr(cut);
    return {head_end, marker.size()};
}

}  // namespace

LabelPrompt build_label_prompt(const std::vector<std::string>& labels, const std::string& text) {
    LabelPrompt prompt;
    prompt.text = "Categories:\n";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) prompt.text += "\n";
        prompt.text += "- ";
        // Spans cover the label alone, without the dash or line break. For labels "a" and "bc"
        // they are bytes 14 to 15 and 18 to 20.
        const size_t begin = prompt.text.size();
        prompt.text += labels[i];
        prompt.label_spans.emplace_back(begin, prompt.text.size());
    }
    prompt.text += "\n\nText:\n";
    prompt.text_start = prompt.text.size();
    prompt.text += text;
    return prompt;
}

std::vector<TokenSpan> token_spans(const nlohmann::json& tokens, size_t length) {
    const auto no_pieces = [] { return std::runtime_error("llama-server /tokenize returned no token pieces"); };
    if (!tokens.is_array()) throw no_pieces();
    std::vector<TokenSpan> spans;
    spans.reserve(tokens.size());
    size_t offset = 0;
    for (const auto& token : tokens) {
        if (!token.is_object()) throw no_pieces();
        const auto piece = token.find("piece");
        if (piece == token.end() || !(piece->is_string() || piece->is_array())) throw no_pieces();
        // A piece may also come as an array with one element per byte, so both forms yield a byte
        // count.
        const size_t size = piece->is_string() ? piece->get_ref<const std::string&>().size() : piece->size();
        spans.emplace_back(offset, offset + size);
        offset += size;
    }
    // The spans are only running sums of lengths, so this total is the proof that they line up
    // with the input.
    if (offset != length)
        throw std::runtime_error("llama-server token pieces cover " + std::to_string(offset) + " bytes of a " +
                                 std::to_string(length) +
                                 "-byte input, so nimbarid cannot tell which tokens hold each label");
    return spans;
}

size_t count_code_points(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string cut_middle_by_chars(const std::string& text, size_t limit) {
    const size_t total = count_code_points(text);
    if (total <= limit) return text;
    // A limit of 9 on 20 code points keeps the first 3 and the last 6, joined without a marker.
    const size_t head = limit / 3;
    const size_t tail = limit - head;
    return text.substr(0, code_point_offset(text, head)) + text.substr(code_point_offset(text, total - tail));
}

LabelPrompt fit_label_prompt_once(const std::vector<std::string>& labels, const std::string& input,
                                  const LabelFitLimits& limits, const PromptTokenizerFn& tokenize,
                                  bool tokenize_text_alone) {
    const int64_t window = limits.window;
    const auto special = static_cast<int64_t>(limits.special_tokens);

    const LabelPrompt labels_only = build_label_prompt(labels, "");
    const auto label_chars = static_cast<int64_t>(count_code_points(labels_only.text));
    // A cheap refusal before the tokenizer is called: a window of 512 turns away label lists from
    // 16416 characters on.
    if (label_chars / kCharsPerToken > window)
        throw std::invalid_argument("the label list is far larger than this model's " + std::to_string(window) +
                                    "-token window (" + std::to_string(label_chars) +
                                    " characters of labels). Send fewer or shorter labels.");
    const auto label_tokens =
        static_cast<int64_t>(token_spans(tokenize(labels_only.text), labels_only.text.size()).size());
    // An eighth of the window, held between 1 and 8: a window of 32 reserves 4 tokens, one of 512
    // reserves 8. Passing the next check therefore leaves a text budget of at least 1.
    const int64_t margin = std::max<int64_t>(1, std::min<int64_t>(8, window / 8));
    if (margin + special + label_tokens > window)
        throw std::invalid_argument("the label list needs " + std::to_string(label_tokens) +
                                    " tokens, and this model's window holds " + std::to_string(window) + " with " +
                                    std::to_string(margin + special) +
                                    " reserved for markers and text. Send fewer or shorter labels.");
    const int64_t budget = window - label_tokens - special;

    std::string text = input;
    bool truncated = false;
    // Limits what is sent to the tokenizer: with a budget of 100 tokens, at most 3200 characters
    // of text go on to the exact cut.
    if (static_cast<int64_t>(count_code_points(text)) > kCharsPerToken * budget) {
        text = cut_middle_by_chars(text, static_cast<size_t>(kCharsPerToken * budget));
        truncated = true;
    }

    std::vector<TokenSpan> text_spans;
    // If each token covers at least one byte, a text with no more bytes than the budget cannot
    // exceed it, and the tokenizer call is saved. Tokens with empty pieces break that assumption,
    // which fit_label_prompt checks afterwards.
    const bool untokenized = !tokenize_text_alone && static_cast<int64_t>(text.size()) <= budget;
    if (!untokenized) text_spans = token_spans(tokenize(text), text.size());
    MiddleCut middle;
    if (static_cast<int64_t>(text_spans.size()) > budget) {
        middle = cut_middle_by_tokens(text, text_spans, budget, limits.marker_tokens);
        truncated = true;
    }

    LabelPrompt prompt;
    for (int pass = 0;; ++pass) {
        prompt = build_label_prompt(labels, text);
        prompt.marker_start = prompt.text_start + middle.head_end;
        prompt.marker_end = prompt.marker_start + middle.marker_length;
        // The whole prompt is counted again because tokens can form differently where labels and
        // text meet, so the separate counts need not add up.
        prompt.tokens = tokenize(prompt.text);
        const auto used = static_cast<int64_t>(token_spans(prompt.tokens, prompt.text.size()).size());
        // Stops when the prompt fits, the text is used up or the trims run out; in the last case
        // the prompt may still exceed the window.
        if (special + used <= window || pass == kMaxTrims || text.empty()) break;
        // Trim as many code points from the end as the prompt has tokens too many.
        const auto over = static_cast<size_t>(special + used - window);
        // Three tokens too many drop three code points. A token often spans several, so one pass
        // may not be enough, hence the loop.
        const size_t chars = count_code_points(text);
        text = first_code_points(text, chars - std::min(over, chars));
        truncated = true;
    }
    prompt.truncated = truncated;
    prompt.text_untokenized = untokenized;
    return prompt;
}

LabelPrompt fit_label_prompt(const std::vector<std::string>& labels, const std::string& text,
                             const LabelFitLimits& limits, const PromptTokenizerFn& tokenize) {
    LabelPrompt prompt = fit_label_prompt_once(labels, text, limits, tokenize, false);
    if (!prompt.text_untokenized) return prompt;
    const auto spans = token_spans(prompt.tokens, prompt.text.size());
    // A token without bytes means the byte count was no upper bound for the token count, so the
    // fit is repeated with the text tokenized on its own.
    const bool empty_piece =
        std::any_of(spans.begin(), spans.end(), [](const TokenSpan& s) { return s.first == s.second; });
    return empty_piece ? fit_label_prompt_once(labels, text, limits, tokenize, true) : prompt;
}

}  // namespace nimbo::backends::llamacpp
