#pragma once
// The one sequence a prompt-router encoder reads for a classification: the
// label list, then the input text. Lays it out, maps the child's token pieces
// to byte ranges, and fits the sequence into the encoder's token window by
// shortening only the text (a cut by characters, a cut in the middle by tokens
// that leaves an elision marker, then up to eight trims at its end). Lengths
// that decide cuts count UTF-8 code points, and cuts fall on code-point starts.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo::backends::llamacpp {

using TokenSpan = std::pair<size_t, size_t>;  // byte range [begin, end)

inline constexpr const char* kElisionMarker = "\n...\n";

struct LabelPrompt {
    std::string text;
    std::vector<TokenSpan> label_spans;  // each label's own text (after its "- "), request order
    size_t text_start = 0;               // just past "\n\nText:\n"
    size_t marker_start = 0;             // the elision marker within `text`
    size_t marker_end = 0;               // equals marker_start when there is no marker
    nlohmann::json tokens;               // the tokenizer's list of `text`
    bool truncated = false;              // the input text was shortened
    bool text_untokenized = false;       // the text was taken to fit by its byte count alone
};

// Given a string, its JSON token list without special tokens, each token an
// object with "id" and "piece". Throws when tokenizing fails.
using PromptTokenizerFn = std::function<nlohmann::json(const std::string&)>;

// "Categories:\n", "- <label>" per label joined by "\n", "\n\nText:\n", the text.
LabelPrompt build_label_prompt(const std::vector<std::string>& labels, const std::string& text);

// One span per token, laid end to end from 0; a piece is a string (its bytes)
// or an array (one element per byte, for pieces that are not valid UTF-8).
// Throws runtime_error "llama-server /tokenize returned no token pieces" for
// anything else, and "llama-server token pieces cover <n> bytes of a
// <length>-byte input, ..." when the pieces do not cover the input exactly.
std::vector<TokenSpan> token_spans(const nlohmann::json& tokens, size_t length);

size_t count_code_points(const std::string& text);

// The text when it has at most `limit` code points, else its first limit / 3
// code points directly followed by its last limit - limit / 3 (no marker).
std::string cut_middle_by_chars(const std::string& text, size_t limit);

struct LabelFitLimits {
    int window = 0;             // W: tokens the encoder reads in one input
    size_t special_tokens = 0;  // S: tokens the tokenizer adds to any input
    size_t marker_tokens = 0;   // M: tokens of the elision marker
};

// One fitting. Throws invalid_argument when the labels alone cannot fit ("the
// label list is far larger than this model's ..." or "the label list needs
// ..."); runtime_error from token_spans; the tokenizer's own exceptions. With
// `tokenize_text_alone` the text is tokenized on its own even when its byte
// count already fits the budget.
LabelPrompt fit_label_prompt_once(const std::vector<std::string>& labels, const std::string& text,
                                  const LabelFitLimits& limits, const PromptTokenizerFn& tokenize,
                                  bool tokenize_text_alone);

// The fitting, repeated with the text tokenized alone when the text was taken
// to fit by bytes and a token of the result has an empty piece.
LabelPrompt fit_label_prompt(const std::vector<std::string>& labels, const std::string& text,
                             const LabelFitLimits& limits, const PromptTokenizerFn& tokenize);

}  // namespace nimbo::backends::llamacpp
