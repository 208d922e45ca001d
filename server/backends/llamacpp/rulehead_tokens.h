#pragma once
// The tokens of a rule-head classification, read from llama-server's
// "/tokenize" answers: the special tokens and elision marker a child's
// tokenizer adds (measured once per child), the label-only prompts it has
// tokenized (cached per child), and the placement of each token sent on the
// labels and the text. Every function here works on the child's answers
// through a call the caller supplies, so none of it needs a running server.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/child_call.h"
#include "server/backends/llamacpp/label_prompt.h"
#include "server/backends/llamacpp/rule_head.h"

namespace nimbo::backends::llamacpp {

// The server's tokenize operation: posts a body to the child's "/tokenize".
using TokenizeCall = ChildCall;

// The child's "/tokenize" answered with an "error" object; that answer passes
// to the client unchanged. Deliberately not a std::exception.
struct TokenizeFailure {
    nlohmann::json answer;
};

// What a child's tokenizer adds; measured by the first classification after a load.
struct MarkerCounts {
    size_t special_tokens = 0;          // added to an empty text with special tokens
    size_t leading_special_tokens = 0;  // how many of them come before the text
    size_t marker_tokens = 0;           // tokens of "\n...\n" without special tokens
    bool consistent = false;  // for "a", the tokens with special tokens are the plain ones plus special_tokens
    bool known = false;       // measured since the last load
};

// Token ids, special tokens included, with each one's byte range in the
// prompt (an empty range for a special token).
struct TokenPlacement {
    std::vector<int64_t> ids;
    std::vector<TokenSpan> spans;
};

// Posts {"content", "add_special"} (and "with_pieces": true without special
// tokens); returns the answer's "tokens" (null when absent). Throws
// TokenizeFailure for an answer holding "error".
nlohmann::json tokenize_text(const TokenizeCall& tokenize, const std::string& text, bool add_special);

// Each element a JSON integer or an object whose "id" is one; else runtime_error
// "llama-server /tokenize returned a token without an id".
std::vector<int64_t> token_ids(const nlohmann::json& tokens);

// The first index at which `needle` runs contiguously in `haystack`; else
// runtime_error "llama-server tokenized the input differently with and
// without its special tokens, so nimbarid cannot place them".
size_t find_token_run(const std::vector<int64_t>& haystack, const std::vector<int64_t>& needle);

// Where the plain tokens of a text start among its tokens with special tokens.
// Throws runtime_error "llama-server /tokenize returned no tokens" when either
// list is not an array, and find_token_run's error.
size_t leading_special_count(const nlohmann::json& with_special, const nlohmann::json& plain);

// The tokens without the `leading` special tokens at the start and the
// `special - leading` at the end. Throws runtime_error "llama-server /tokenize
// returned fewer tokens than the <special> special tokens it adds" for a list
// that is not an array or too short, or special < leading.
nlohmann::json strip_special_tokens(const nlohmann::json& tokens, size_t leading, size_t special);

// Four tokenize calls: the empty text with special tokens, the marker and "a"
// without, "a" with. A tokenizer whose "a" does not hold its plain tokens as
// a run counts as inconsistent with no leading special tokens. Throws what
// tokenize_text throws.
MarkerCounts measure_marker_counts(const TokenizeCall& tokenize);

// The ids of the token list with special tokens, and their spans: the prompt's
// pieces (token list without special tokens, `length` bytes) placed where
// their ids run among them, empty ranges at 0 before and at `length` after.
TokenPlacement place_tokens(const nlohmann::json& with_special, const nlohmann::json& prompt_tokens, size_t length);

// The placement cut to its first `window` tokens; true when it was longer.
bool cut_to_window(TokenPlacement& placement, size_t window);

// Each non-empty span given to every label it overlaps and to the text when
// it ends past the text's start and does not lie wholly inside the marker.
// Throws invalid_argument "label '<label>' holds nothing this tokenizer keeps"
// and "the input holds nothing this tokenizer keeps".
LabelTokens assign_tokens(const LabelPrompt& prompt, const std::vector<TokenSpan>& spans,
                          const std::vector<std::string>& labels);

// A child's tokenizer facts shared by concurrent classifications of one
// server: the marker counts and the token lists of label-only prompts.
// reset() belongs to every load, so nothing outlives the child it was
// measured on.
class ClassifyTokenState {
public:
    static constexpr size_t kMaxCachedPrompts = 256;

    // The counts, measured first when unknown. The lock is held across the
    // measuring calls (others wait for them); a failure leaves them unknown,
    // so the next request measures again.
    MarkerCounts marker_counts(const TokenizeCall& tokenize);

    // A copy of the cached token list of a label-only prompt.
    std::optional<nlohmann::json> cached_prompt_tokens(const std::string& prompt) const;
    // Stores one entry; a cache already at kMaxCachedPrompts is emptied first.
    void remember_prompt_tokens(const std::string& prompt, const nlohmann::json& tokens);
    size_t cached_prompt_count() const;

    void reset();

private:
    mutable std::mutex classify_mutex_;
    MarkerCounts marker_counts_;                                          // guarded by classify_mutex_
    std::unordered_map<std::string, nlohmann::json> label_prompt_cache_;  // guarded by classify_mutex_
};

// The tokenizer function of one request's label fitting: prompt text to its
// tokens with pieces and without special tokens. Serves the request's
// label-only prompt from the cache, and keeps the last prompt it tokenized
// with special tokens so the request can reuse that list.
class PromptTokenizer {
public:
    PromptTokenizer(const TokenizeCall& tokenize, ClassifyTokenState& state, std::string labels_only_prompt,
                    const MarkerCounts& counts, int window);

    nlohmann::json operator()(const std::string& prompt);

    // The token list with special tokens of the prompt: the kept one when it
    // was the last prompt tokenized, else a fresh tokenize call.
    nlohmann::json with_special_tokens(const std::string& prompt) const;

private:
    const TokenizeCall& tokenize_;
    ClassifyTokenState& state_;
    std::string labels_only_prompt_;
    MarkerCounts counts_;
    int window_;
    std::optional<std::string> last_prompt_;
    nlohmann::json last_tokens_;  // with special tokens, of last_prompt_
};

}  // namespace nimbo::backends::llamacpp
