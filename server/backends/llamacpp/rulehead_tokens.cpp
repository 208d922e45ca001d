/*
 * Works out which tokens of a prompt belong to which label and to the text. The child's special
 * tokens are measured first; with those counts one tokenize call can serve both the fitting, which
 * needs the list without them, and the request sent, which needs it with them. The plain tokens
 * are then located inside the full list to give each id a byte span, and spans are matched against
 * labels and text. Counts and label-only token lists are shared between requests under one mutex,
 * while the last prompt is kept per request.
 */
#include "server/backends/llamacpp/rulehead_tokens.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace nimbo::backends::llamacpp {

namespace {

// Null or any other non-array counts as zero tokens, so an answer without "tokens" does not throw
// here.
size_t element_count(const nlohmann::json& tokens) { return tokens.is_array() ? tokens.size() : 0; }

// The unsigned case comes first because is_number_integer is also true for unsigned values, and
// one above the int64_t maximum must be refused, not converted. Floats give no id.
std::optional<int64_t> integer_id(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Ranges are half-open: {0, 3} and {3, 5} only touch and do not overlap.
bool overlaps(const TokenSpan& a, const TokenSpan& b) { return a.first < b.second && a.second > b.first; }

}  // namespace

nlohmann::json tokenize_text(const TokenizeCall& tokenize, const std::string& text, bool add_special) {
    nlohmann::json body = {{"content", text}, {"add_special", add_special}};
    if (!add_special) body["with_pieces"] = true;
    nlohmann::json answer = tokenize(body);
    if (answer.is_object() && answer.contains("error")) throw TokenizeFailure{std::move(answer)};
    if (!answer.is_object()) return nullptr;
    return answer.value("tokens", nlohmann::json());
}

std::vector<int64_t> token_ids(const nlohmann::json& tokens) {
    std::vector<int64_t> ids;
    for (const auto& token : tokens) {
        std::optional<int64_t> id = integer_id(token);
        if (!id && token.is_object() && token.contains("id")) id = integer_id(token["id"]);
        if (!id) throw std::runtime_error("llama-server /tokenize returned a token without an id");
        ids.push_back(*id);
    }
    return ids;
}

// For {1, 15, 27, 2} and {15, 27} the result is 1. An empty needle is found at 0, even in an empty
// haystack, which is why only a non-empty one can fail.
size_t find_token_run(const std::vector<int64_t>& haystack, const std::vector<int64_t>& needle) {
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it == haystack.end() && !needle.empty())
        throw std::runtime_error(
            "llama-server tokenized the input differently with and without its special tokens, so nimbarid cannot "
            "place them");
    return static_cast<size_t>(it - haystack.begin());
}

size_t leading_special_count(const nlohmann::json& with_special, const nlohmann::json& plain) {
    if (!with_special.is_array() || !plain.is_array())
        throw std::runtime_error("llama-server /tokenize returned no tokens");
    return find_token_run(token_ids(with_special), token_ids(plain));
}

// With 4 tokens, leading 1 and special 2, the tokens at index 1 and 2 remain. Checking special <
// leading first keeps the unsigned subtraction below from wrapping. A list of exactly `special`
// tokens leaves nothing.
nlohmann::json strip_special_tokens(const nlohmann::json& tokens, size_t leading, size_t special) {
    if (!tokens.is_array() || special < leading || tokens.size() < special)
        throw std::runtime_error("llama-server /tokenize returned fewer tokens than the " + std::to_string(special) +
                                 " special tokens it adds");
    const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(leading);
    const auto last = tokens.end() - static_cast<std::ptrdiff_t>(special - leading);
    return nlohmann::json(first, last);
}

MarkerCounts measure_marker_counts(const TokenizeCall& tokenize) {
    MarkerCounts counts;
    counts.special_tokens = element_count(tokenize_text(tokenize, "", true));
    counts.marker_tokens = element_count(tokenize_text(tokenize, kElisionMarker, false));
    const nlohmann::json with_special = tokenize_text(tokenize, "a", true);
    const nlohmann::json plain = tokenize_text(tokenize, "a", false);
    // The tokenize calls stand outside the try block, so a child's error still reaches the caller.
    // Only a failed comparison of the two lists for "a" is taken as a property of the tokenizer.
    try {
        counts.leading_special_tokens = leading_special_count(with_special, plain);
        // If "a" alone gives 1 token and the empty text gives 2 special ones, "a" with special
        // tokens must give 3.
        counts.consistent = element_count(plain) + counts.special_tokens == element_count(with_special);
    } catch (const std::runtime_error&) {
        counts.leading_special_tokens = 0;
        counts.consistent = false;
    }
    counts.known = true;
    return counts;
}

// For ids {1, 15, 27, 2} and prompt ids {15, 27} the run starts at 1: one {0, 0} span goes in
// front, the two prompt spans follow, and the final resize adds {length, length} for the last id.
TokenPlacement place_tokens(const nlohmann::json& with_special, const nlohmann::json& prompt_tokens, size_t length) {
    const std::vector<TokenSpan> prompt_spans = token_spans(prompt_tokens, length);
    if (!with_special.is_array()) throw std::runtime_error("llama-server /tokenize returned no tokens");
    TokenPlacement placement;
    placement.ids = token_ids(with_special);
    const size_t first = find_token_run(placement.ids, token_ids(prompt_tokens));
    placement.spans.assign(first, TokenSpan{0, 0});
    placement.spans.insert(placement.spans.end(), prompt_spans.begin(), prompt_spans.end());
    placement.spans.resize(placement.ids.size(), TokenSpan{length, length});
    return placement;
}

// Ids and spans are shortened together so that they stay parallel. A placement of exactly `window`
// tokens is left as it is.
bool cut_to_window(TokenPlacement& placement, size_t window) {
    if (placement.ids.size() <= window) return false;
    placement.ids.resize(window);
    placement.spans.resize(window);
    return true;
}

// The indices stored are positions in the list of ids sent. One token can serve several labels and
// the text at once when its bytes cross their borders.
LabelTokens assign_tokens(const LabelPrompt& prompt, const std::vector<TokenSpan>& spans,
                          const std::vector<std::string>& labels) {
    LabelTokens out;
    out.label_tokens.resize(prompt.label_spans.size());
    for (size_t j = 0; j < spans.size(); ++j) {
        const auto [begin, end] = spans[j];
        if (begin == end) continue;
        for (size_t k = 0; k < prompt.label_spans.size(); ++k)
            if (overlaps(spans[j], prompt.label_spans[k])) out.label_tokens[k].push_back(j);
        const bool inside_marker = begin >= prompt.marker_start && end <= prompt.marker_end;
        // Comparing the end, not the beginning, keeps a token that straddles the border: with
        // text_start 10, the span {9, 12} counts as text.
        if (end > prompt.text_start && !inside_marker) out.text_tokens.push_back(j);
    }
    // Runs on the spans left after the cut, so a label whose tokens all fell outside the window is
    // refused here too.
    for (size_t k = 0; k < out.label_tokens.size() && k < labels.size(); ++k)
        if (out.label_tokens[k].empty())
            throw std::invalid_argument("label '" + labels[k] + "' holds nothing this tokenizer keeps");
    if (out.text_tokens.empty()) throw std::invalid_argument("the input holds nothing this tokenizer keeps");
    return out;
}

// The mutex is not recursive, so `tokenize` must not call back into this object. The member is
// assigned only after the measurement returns, which leaves it untouched when that throws.
MarkerCounts ClassifyTokenState::marker_counts(const TokenizeCall& tokenize) {
    std::lock_guard lock(classify_mutex_);
    if (!marker_counts_.known) marker_counts_ = measure_marker_counts(tokenize);
    return marker_counts_;
}

std::optional<nlohmann::json> ClassifyTokenState::cached_prompt_tokens(const std::string& prompt) const {
    std::lock_guard lock(classify_mutex_);
    const auto it = label_prompt_cache_.find(prompt);
    if (it == label_prompt_cache_.end()) return std::nullopt;
    return it->second;
}

// The size is tested before the prompt is looked up, so at the limit even storing a prompt already
// held empties the cache and leaves one entry.
void ClassifyTokenState::remember_prompt_tokens(const std::string& prompt, const nlohmann::json& tokens) {
    std::lock_guard lock(classify_mutex_);
    if (label_prompt_cache_.size() >= kMaxCachedPrompts) label_prompt_cache_.clear();
    label_prompt_cache_[prompt] = tokens;
}

size_t ClassifyTokenState::cached_prompt_count() const {
    std::lock_guard lock(classify_mutex_);
    return label_prompt_cache_.size();
}

void ClassifyTokenState::reset() {
    std::lock_guard lock(classify_mutex_);
    marker_counts_ = MarkerCounts{};
    label_prompt_cache_.clear();
}

// `tokenize` and `state` are held by reference and must outlive this object. The counts are
// copied, so a reset() during the request does not change them halfway.
PromptTokenizer::PromptTokenizer(const TokenizeCall& tokenize, ClassifyTokenState& state,
                                 std::string labels_only_prompt, const MarkerCounts& counts, int window)
    : tokenize_(tokenize),
      state_(state),
      labels_only_prompt_(std::move(labels_only_prompt)),
      counts_(counts),
      window_(window) {}

nlohmann::json PromptTokenizer::operator()(const std::string& prompt) {
    const bool labels_only = prompt == labels_only_prompt_;
    if (labels_only) {
        // A cache hit leaves last_prompt_ alone, so with_special_tokens may still have to call the
        // child for this prompt.
        if (auto cached = state_.cached_prompt_tokens(prompt)) return std::move(*cached);
    }
    nlohmann::json result;
    if (counts_.consistent) {
        // One call with special tokens and pieces serves both the fitting and the ids sent.
        nlohmann::json answer = tokenize_({{"content", prompt}, {"add_special", true}, {"with_pieces", true}});
        if (answer.is_object() && answer.contains("error")) throw TokenizeFailure{std::move(answer)};
        nlohmann::json tokens = answer.is_object() ? answer.value("tokens", nlohmann::json()) : nlohmann::json();
        // Stripping throws on a short list before last_prompt_ and last_tokens_ change, so those
        // two always describe the same prompt.
        result = strip_special_tokens(tokens, counts_.leading_special_tokens, counts_.special_tokens);
        last_prompt_ = prompt;
        last_tokens_ = std::move(tokens);
    } else {
        // With inconsistent counts the special tokens cannot be cut off by number, so the child is
        // asked for the plain list and nothing is kept for with_special_tokens.
        result = tokenize_text(tokenize_, prompt, false);
    }
    // Only lists that fit the window are cached: with a window of 512, a list of 600 is not.
    // Testing window_ >= 0 first keeps a negative value from becoming a huge size_t.
    if (labels_only && result.is_array() && window_ >= 0 && static_cast<size_t>(window_) >= result.size())
        state_.remember_prompt_tokens(prompt, result);
    return result;
}

nlohmann::json PromptTokenizer::with_special_tokens(const std::string& prompt) const {
    if (last_prompt_ && *last_prompt_ == prompt) return last_tokens_;
    return tokenize_text(tokenize_, prompt, true);
}

}  // namespace nimbo::backends::llamacpp
