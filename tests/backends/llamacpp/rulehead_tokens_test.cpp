// The tokens of rule-head classification as llama-server's /tokenize answers
// them: ids, special tokens, marker counts, placement on labels and text, and
// the per-child cache of label-only prompts.

#include "server/backends/llamacpp/rulehead_tokens.h"

#include <functional>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/backends/llamacpp/scripted_tokenizer.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

// Returns the message of a std::runtime_error, or "" when the call succeeds. An exception not
// derived from it passes through and fails the calling test.
template <typename F>
std::string runtime_error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

using nimbo::testing::ScriptedTokenizer;

// Plain ids and objects with an "id" may be mixed in one list, signed or unsigned. The largest
// uint64 is refused because it does not fit int64_t and would otherwise turn into a negative id.
TEST(RuleHeadTokens, IdsAreIntegersOrObjectsWithAnIntegerId) {
    EXPECT_EQ(token_ids(json{1, 2u, {{"id", 3}, {"piece", "x"}}, {{"id", 4u}}}), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(token_ids(json::array()).empty());
    for (const json& bad : {json{1.5}, json{"7"}, json{{{"piece", "x"}}}, json{{{"id", "3"}}}, json{nullptr},
                            json{std::numeric_limits<uint64_t>::max()}})
        EXPECT_EQ(runtime_error_of([&] { token_ids(bad); }), "llama-server /tokenize returned a token without an id")
            << bad.dump();
}

TEST(RuleHeadTokens, RunsAndSpecialTokens) {
    EXPECT_EQ(find_token_run({1, 5, 6, 2}, {5, 6}), 1u);
    // The run occurs twice here and the first position wins.
    EXPECT_EQ(find_token_run({5, 6, 5, 6}, {5, 6}), 0u);
    // An empty run is found at 0, so a text that yields no tokens is not an error.
    EXPECT_EQ(find_token_run({1, 2}, {}), 0u);
    const std::string differently =
        "llama-server tokenized the input differently with and without its special tokens, so nimbarid cannot place "
        "them";
    EXPECT_EQ(runtime_error_of([] { find_token_run({1, 5, 2}, {6}); }), differently);
    EXPECT_EQ(runtime_error_of([] { find_token_run({}, {6}); }), differently);

    // The index at which the plain tokens start inside the special form is the number of special
    // tokens in front: 200 sits at index 1 after the BOS, so the count is 1.
    EXPECT_EQ(leading_special_count(json{1, 200, 2}, json{200}), 1u);
    EXPECT_EQ(leading_special_count(json{200, 2}, json{200}), 0u);
    // Null stands for an answer without a token list; it gets its own message so that it is not
    // mistaken for tokens that fail to match.
    EXPECT_EQ(runtime_error_of([] { leading_special_count(json(), json{1}); }),
              "llama-server /tokenize returned no tokens");
    EXPECT_EQ(runtime_error_of([] { leading_special_count(json{1}, json::object()); }),
              "llama-server /tokenize returned no tokens");

    const json tokens = {1, 10, 11, 2};
    // The arguments are the leading count and the total: 1 of 2 takes one token from the front and
    // the remaining 2 - 1 = 1 from the back.
    EXPECT_EQ(strip_special_tokens(tokens, 1, 2), (json{10, 11}));
    // With no leading token the single special one is taken from the end, so the 1 in front stays.
    EXPECT_EQ(strip_special_tokens(tokens, 0, 1), (json{1, 10, 11}));
    EXPECT_EQ(strip_special_tokens(tokens, 0, 0), tokens);
    EXPECT_EQ(strip_special_tokens(json{1, 2}, 1, 2), json::array());
    // The refusals cover a list shorter than the special count, a null list, and a leading count
    // above the total. In the last, special - leading would be 1 - 2, which wraps to a huge size_t
    // if it is not checked.
    for (const auto& [list, leading, special] :
         {std::tuple{json{1}, size_t{1}, size_t{2}}, std::tuple{json(), size_t{0}, size_t{2}},
          std::tuple{tokens, size_t{2}, size_t{1}}}) {
        EXPECT_EQ(runtime_error_of([&] { strip_special_tokens(list, leading, special); }),
                  "llama-server /tokenize returned fewer tokens than the " + std::to_string(special) +
                      " special tokens it adds")
            << list.dump();
    }
}

// The expected values are special, leading and marker tokens, then consistent and known. The
// marker text "\n...\n" has 5 bytes, so it makes 5 tokens here whatever special tokens are added.
TEST(RuleHeadTokens, MarkerCountsFromFourTokenizeCalls) {
    struct Case {
        ScriptedTokenizer tokenizer;
        MarkerCounts expected;
    } cases[] = {
        {{.bos = true, .eos = true}, {2, 1, 5, true, true}},
        {{.bos = true, .eos = false}, {1, 1, 5, true, true}},
        {{.bos = false, .eos = false}, {0, 0, 5, true, true}},
        {{.special_changes_first = true}, {2, 0, 5, false, true}},  // "a" does not run inside its special form
    };
    for (auto& c : cases) {
        // std::ref makes the measuring code call this very tokenizer; a copy would record the
        // bodies and leave c.tokenizer.bodies empty.
        const MarkerCounts counts = measure_marker_counts(std::ref(c.tokenizer));
        EXPECT_EQ(counts.special_tokens, c.expected.special_tokens);
        EXPECT_EQ(counts.leading_special_tokens, c.expected.leading_special_tokens);
        EXPECT_EQ(counts.marker_tokens, c.expected.marker_tokens);
        // In the last case 'a' is 197 alone but 198 beside special tokens, so its run is not
        // found. The leading count then stays 0 and consistent is false, yet the total of 2 is
        // still measured and the counts are known.
        EXPECT_EQ(counts.consistent, c.expected.consistent);
        EXPECT_TRUE(counts.known);
        ASSERT_EQ(c.tokenizer.bodies.size(), 4u);
        // The empty text with special tokens yields nothing but those tokens, so its length is
        // their count.
        EXPECT_EQ(c.tokenizer.bodies[0], (json{{"content", ""}, {"add_special", true}}));
        EXPECT_EQ(c.tokenizer.bodies[1], (json{{"content", "\n...\n"}, {"add_special", false}, {"with_pieces", true}}));
    }
}

// An error from the child is thrown with its answer inside, so the caller can hand it back
// unchanged.
TEST(RuleHeadTokens, TokenizeErrorsAreTheChildsOwnAnswer) {
    const json refusal = {{"error", {{"code", 500}, {"message", "tokenizer broke"}}}};
    const TokenizeCall failing = [&](const json&) { return refusal; };
    try {
        tokenize_text(failing, "x", true);
        ADD_FAILURE();
    } catch (const TokenizeFailure& failure) {
        EXPECT_EQ(failure.answer, refusal);
    }
    // An answer that has neither an error nor a token list gives null instead of throwing; the
    // functions that use the list then report it.
    EXPECT_TRUE(tokenize_text([](const json&) { return json::object(); }, "x", true).is_null());
    EXPECT_TRUE(tokenize_text([](const json&) { return json::array(); }, "x", true).is_null());
}

// Spans are half-open byte ranges built by adding up piece lengths: "ab" covers [0, 2), "c" [2, 3)
// and "d" [3, 4). Special tokens have no text and get empty spans, at 0 before the prompt and at
// its length, 4, after it.
TEST(RuleHeadTokens, PlacementPutsPromptPiecesWhereTheirIdsRun) {
    const json with_special = {1, 201, 202, 203, 2};
    const json prompt = {{{"id", 201}, {"piece", "ab"}}, {{"id", 202}, {"piece", "c"}}, {{"id", 203}, {"piece", "d"}}};
    const TokenPlacement placement = place_tokens(with_special, prompt, 4);
    EXPECT_EQ(placement.ids, (std::vector<int64_t>{1, 201, 202, 203, 2}));
    EXPECT_EQ(placement.spans, (std::vector<TokenSpan>{{0, 0}, {0, 2}, {2, 3}, {3, 4}, {4, 4}}));

    TokenPlacement cut = placement;
    // The return value says whether anything was removed. Five tokens fit a window of 5, so
    // nothing changes.
    EXPECT_FALSE(cut_to_window(cut, 5));
    // Tokens are dropped from the end, the closing special token included, and ids and spans
    // shrink together so that an index still means the same token in both.
    EXPECT_TRUE(cut_to_window(cut, 3));
    EXPECT_EQ(cut.ids, (std::vector<int64_t>{1, 201, 202}));
    EXPECT_EQ(cut.spans.size(), 3u);

    EXPECT_EQ(runtime_error_of([&] { place_tokens(json::object(), prompt, 4); }),
              "llama-server /tokenize returned no tokens");
    // 201 is followed by 2 instead of 202, so the prompt's ids do not run inside the special form
    // and their positions cannot be trusted.
    EXPECT_NE(runtime_error_of([&] {
                  place_tokens(json{1, 201, 2}, prompt, 4);
              }).find("tokenized the input differently"),
              std::string::npos);
}

TEST(RuleHeadTokens, TokensGoToTheLabelsTheyOverlapAndToTheTextOutsideTheMarker) {
    // The text starts at 28, so "xy" is [28, 30), the marker [30, 35) and "z" [35, 36). The
    // marker's bounds are set by hand because the prompt was built from text that already contains
    // it.
    LabelPrompt prompt = build_label_prompt({"ab", "c"}, "xy\n...\nz");
    // "Categories:\n- ab\n- c\n\nText:\n": labels at [14, 16) and [19, 20), text from 28, marker [30, 35).
    prompt.marker_start = 30;
    prompt.marker_end = 35;
    const std::vector<TokenSpan> spans = {{0, 0},   {0, 14},  {14, 15}, {15, 17}, {17, 19}, {19, 20},
                                          {20, 28}, {28, 30}, {30, 35}, {29, 31}, {35, 36}, {36, 36}};
    const LabelTokens tokens = assign_tokens(prompt, spans, {"ab", "c"});
    // Overlap is enough: token 3 covers [15, 17) and counts for "ab", whose range ends at 16.
    // Token 4, [17, 19), lies between the labels and goes to neither.
    EXPECT_EQ(tokens.label_tokens, (std::vector<std::vector<size_t>>{{2, 3}, {5}}));
    // Token 9, [29, 31), is kept since one of its bytes lies before the marker. Token 6 ends at
    // 28, exactly where the text begins, so it is left out, as are the empty spans.
    EXPECT_EQ(tokens.text_tokens, (std::vector<size_t>{7, 9, 10}));  // not 8, wholly inside the marker

    const auto invalid = [&](const std::vector<TokenSpan>& s) -> std::string {
        try {
            assign_tokens(prompt, s, {"ab", "c"});
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    // The first span reaches "ab" but ends before 19, so "c" has no token and pooling it would
    // mean averaging nothing.
    EXPECT_EQ(invalid({{0, 16}, {28, 30}}), "label 'c' holds nothing this tokenizer keeps");
    // [14, 20) serves both labels, but the other token is wholly marker, which leaves the text
    // without tokens.
    EXPECT_EQ(invalid({{14, 20}, {30, 35}}), "the input holds nothing this tokenizer keeps");
}

// The failed attempt stops at its first call and stores nothing; a full measurement adds four,
// hence 5. The next request reads the stored counts, and reset() forces four more, hence 9.
TEST(ClassifyTokenState, CountsAreMeasuredOncePerChildAndAgainAfterAFailure) {
    ClassifyTokenState state;
    ScriptedTokenizer tokenizer;
    int calls = 0;
    bool fail = true;
    const TokenizeCall tokenize = [&](const json& body) -> json {
        ++calls;
        // Answers as a child that is still loading would: an error object, counted as a call.
        if (fail) return {{"error", {{"message", "not ready"}}}};
        return tokenizer(body);
    };
    EXPECT_THROW(state.marker_counts(tokenize), TokenizeFailure);
    fail = false;
    EXPECT_EQ(state.marker_counts(tokenize).special_tokens, 2u);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(state.marker_counts(tokenize).known);
    EXPECT_EQ(calls, 5);
    state.reset();
    EXPECT_TRUE(state.marker_counts(tokenize).known);
    EXPECT_EQ(calls, 9);
}

// The 257th prompt finds 256 entries, so the cache is cleared and then holds just the new one.
// This bounds memory without tracking which entry was used last.
TEST(ClassifyTokenState, CacheIsEmptiedWholeWhenFull) {
    ClassifyTokenState state;
    for (size_t i = 0; i < ClassifyTokenState::kMaxCachedPrompts; ++i)
        state.remember_prompt_tokens("p" + std::to_string(i), json{i});
    EXPECT_EQ(state.cached_prompt_count(), 256u);
    EXPECT_EQ(state.cached_prompt_tokens("p7"), (json{7}));
    state.remember_prompt_tokens("new", json{1});
    EXPECT_EQ(state.cached_prompt_count(), 1u);
    // A prompt that is not cached gives an empty optional, which the caller can tell from a cached
    // empty list.
    EXPECT_FALSE(state.cached_prompt_tokens("p7"));
    EXPECT_EQ(state.cached_prompt_tokens("new"), (json{1}));
    state.reset();
    EXPECT_EQ(state.cached_prompt_count(), 0u);
}

// When counts are consistent, the prompt is asked for with special tokens, and the form without
// them is obtained by stripping. One answer then serves both fitting the text and the ids to send.
TEST(PromptTokenizer, ConsistentTokenizerServesFittingAndIdsWithOneCall) {
    ClassifyTokenState state;
    ScriptedTokenizer tokenizer;
    const TokenizeCall tokenize = std::ref(tokenizer);
    const MarkerCounts counts = state.marker_counts(tokenize);
    // Drops the four measuring calls so that the sizes checked below count prompt calls alone.
    tokenizer.bodies.clear();

    PromptTokenizer prompts(tokenize, state, "labels", counts, 64);
    EXPECT_EQ(prompts("labels").size(), 6u);                               // stripped of BOS and EOS
    // The piece survives in the cache, since placing tokens needs it: 'l' is byte 108, so its id
    // is 208.
    EXPECT_EQ(prompts("labels")[0], (json{{"id", 208}, {"piece", "l"}}));  // from the cache now
    EXPECT_EQ(tokenizer.bodies.size(), 1u);
    EXPECT_EQ(tokenizer.bodies[0], (json{{"content", "labels"}, {"add_special", true}, {"with_pieces", true}}));

    prompts("full");
    // The last full answer is kept with its special tokens: four letters plus BOS and EOS make 6.
    EXPECT_EQ(prompts.with_special_tokens("full").size(), 6u);  // kept, no call
    EXPECT_EQ(tokenizer.bodies.size(), 2u);
    // This prompt was not asked for before, so it takes a call of its own and the result is plain
    // ids.
    EXPECT_EQ(prompts.with_special_tokens("other"), (json{1, 211, 216, 204, 201, 214, 2}));
    EXPECT_EQ(tokenizer.bodies.size(), 3u);
    EXPECT_EQ(state.cached_prompt_count(), 1u);  // only label-only prompts are cached

    // A label-only prompt longer than the window is not cached.
    ClassifyTokenState small;
    // "labels" makes 6 tokens, one more than this window of 5, so the list could not be used and
    // would take up a cache entry for nothing.
    PromptTokenizer narrow(tokenize, small, "labels", counts, 5);
    narrow("labels");
    EXPECT_EQ(small.cached_prompt_count(), 0u);
}

// Stripping would be wrong here: 't' is 216 alone but 217 beside special tokens, so the stripped
// list would differ from the plain one. Fitting therefore asks without special tokens, and the ids
// to send need a second call.
TEST(PromptTokenizer, InconsistentTokenizerIsAskedWithoutSpecialTokens) {
    ClassifyTokenState state;
    ScriptedTokenizer tokenizer{.special_changes_first = true};
    const TokenizeCall tokenize = std::ref(tokenizer);
    const MarkerCounts counts = state.marker_counts(tokenize);
    ASSERT_FALSE(counts.consistent);
    tokenizer.bodies.clear();
    PromptTokenizer prompts(tokenize, state, "labels", counts, 64);
    EXPECT_EQ(prompts("text").size(), 4u);
    EXPECT_EQ(tokenizer.bodies[0], (json{{"content", "text"}, {"add_special", false}, {"with_pieces", true}}));
    prompts.with_special_tokens("text");
    EXPECT_EQ(tokenizer.bodies[1], (json{{"content", "text"}, {"add_special", true}}));
}

}  // namespace
