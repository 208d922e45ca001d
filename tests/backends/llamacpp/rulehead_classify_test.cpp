// Rule-head classification over a child's /tokenize and /embedding answers:
// first against a scripted child whose vectors make the scores computable by
// hand, then against a real llama-server on the tiny model.

#include "server/backends/llamacpp/rulehead_classify.h"

#include <cmath>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "server/backends/llamacpp/rulehead_tokens.h"
#include "tests/backends/llamacpp/scripted_tokenizer.h"
#include "tests/support/llama_server_child.h"
#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

// A child that tokenizes like llama-server (see ScriptedTokenizer) and answers
// /embedding with one vector per token sent, taken from `vectors` by
// character (others [5, 5]).
struct ScriptedChild {
    // Lengths differ on purpose: 'p' is [0, 3], which normalizes to [0, 1], so a score that forgot
    // to normalize would come out differently. 'u' is the zero vector, so it adds no direction of
    // its own to a pooled text.
    std::map<char, std::vector<double>> vectors = {{'p', {0, 3}}, {'q', {1, 1}}, {'t', {2, 0}}, {'u', {0, 0}}};
    nimbo::testing::ScriptedTokenizer tokenizer;
    // Null means tokenize normally; any other value is returned as the child's whole answer.
    json tokenize_error;
    json embedding_answer;  // replaces the answer when set
    json last_embedding_body;

    size_t tokenize_calls() const { return tokenizer.bodies.size(); }

    json tokenize(const json& body) {
        if (!tokenize_error.is_null()) {
            // The refused body is recorded here because the tokenizer is bypassed; otherwise
            // tokenize_calls() would miss failed calls.
            tokenizer.bodies.push_back(body);
            return tokenize_error;
        }
        return tokenizer(body);
    }

    json embedding(const json& body) {
        // Kept before the scripted answer is considered, so a test can inspect what was sent even
        // when the reply is replaced.
        last_embedding_body = body;
        if (!embedding_answer.is_null()) return embedding_answer;
        json rows = json::array();
        for (const auto& id : body["content"]) {
            const int v = id.get<int>();
            // Undoes the tokenizer's byte + 100: id 216 is byte 116, 't'. BOS (1) and EOS (2) lie
            // below 100 and skip the lookup, since subtracting would give a negative character.
            const auto it = v >= 100 ? vectors.find(static_cast<char>(v - 100)) : vectors.end();
            rows.push_back(it == vectors.end() ? json{5, 5} : json(it->second));
        }
        // One result for the one prompt, whose "embedding" holds a row per token in the order of
        // the ids sent. Classification matches rows to tokens by that order.
        return json::array({{{"index", 0}, {"embedding", rows}}});
    }

    // Both lambdas capture this object's address, so the child must outlive the returned calls and
    // must not be moved while they are in use.
    RuleHeadChild calls() {
        return {[this](const json& b) { return tokenize(b); }, [this](const json& b) { return embedding(b); }};
    }
};

// w = 2, d = 2, identity projections, scale 1.
std::shared_ptr<const RuleHead> identity_head() {
    auto head = std::make_shared<RuleHead>();
    head->width = 2;
    head->dim = 2;
    // The 2 x 2 identity leaves a pooled vector as it is, so a score depends on nothing but the
    // child's vectors and can be worked out by hand.
    head->text_weight = head->label_weight = {1, 0, 0, 1};
    head->text_bias = head->label_bias = {0, 0};
    return head;
}

// GoogleTest builds a new fixture for each test, so call counts and cached prompts start from
// zero, while several classify() calls within one test share them.
class RuleHeadClassifyTest : public ::testing::Test {
protected:
    json classify(const json& request, int window = 64) {
        // The state is used in place, not copied: what one request measures and caches is there
        // for the next, which the call counts below rely on.
        return classify_with_rule_head(request, {.head = head_, .token_window = window, .state = state_},
                                       child_.calls());
    }
    std::shared_ptr<const RuleHead> head_ = identity_head();
    ClassifyTokenState state_;
    ScriptedChild child_;
};

// With scale 1 the scores are a softmax over the cosines: exp(0) = 1 for p and exp(0.7071) =
// 2.0281 for q, so p gets 1 / 3.0281 = 0.3302 and q the remaining 0.6698.
TEST_F(RuleHeadClassifyTest, ScoresFollowFromTheHeadAndTheChildsVectors) {
    // Text "tu" pools to [1, 0]; label p is [0, 1] (cosine 0), label q [1, 1] (cosine 1/sqrt(2)).
    const json answer = classify({{"text", "tu"}, {"labels", {"p", "q"}}});
    ASSERT_TRUE(answer.contains("labels")) << answer.dump();
    EXPECT_NEAR(answer["labels"]["p"].get<double>(), 0.3302384506733431, 1e-9);
    EXPECT_NEAR(answer["labels"]["q"].get<double>(), 0.6697615493266569, 1e-9);
    EXPECT_EQ(answer["truncated"], false);
    // BOS, the prompt's bytes, EOS: the ids with special tokens as the child gave them.
    const std::string prompt = "Categories:\n- p\n- q\n\nText:\ntu";
    // The prompt has 29 bytes and so 29 tokens; with BOS and EOS 31 ids are sent, the number that
    // also appears in the vector-count error further down.
    json ids = {1};
    for (const char c : prompt) ids.push_back(static_cast<unsigned char>(c) + 100);
    ids.push_back(2);
    EXPECT_EQ(child_.last_embedding_body, (json{{"content", ids}}));

    EXPECT_EQ(classify({{"text", "tu"}, {"labels", {"p", "q"}}, {"top_k", 1}})["labels"].size(), 1u);
    // A fractional top_k is accepted rather than refused, and both labels still come back.
    EXPECT_EQ(classify({{"text", "tu"}, {"labels", {"p", "q"}}, {"top_k", 2.5}})["labels"].size(), 2u);
    // "input" is another name for "text" and must give the same answer in full.
    EXPECT_EQ(classify({{"input", "tu"}, {"labels", {"p", "q"}}}), answer);
}

TEST_F(RuleHeadClassifyTest, TokenizerIsMeasuredOnceAndLabelPromptsAreCached) {
    classify({{"text", "tu"}, {"labels", {"p", "q"}}});
    // Four measuring calls, the label-only prompt, the full prompt (which also gives the ids sent).
    EXPECT_EQ(child_.tokenize_calls(), 6u);
    // Only the text changed, so the measured counts and the cached label prompt are reused and one
    // call for the full prompt remains: 6 + 1 = 7.
    classify({{"text", "tt"}, {"labels", {"p", "q"}}});
    EXPECT_EQ(child_.tokenize_calls(), 7u);
    // The order of the labels is part of the prompt, so swapping them makes a new label-only
    // prompt. That costs one call and the full prompt another, 7 + 2 = 9, and leaves two cache
    // entries.
    classify({{"text", "tt"}, {"labels", {"q", "p"}}});
    EXPECT_EQ(child_.tokenize_calls(), 9u);
    EXPECT_EQ(state_.cached_prompt_count(), 2u);
}

TEST_F(RuleHeadClassifyTest, LongTextIsCutAndSaysSo) {
    // 500 text tokens cannot fit a window of 64, so the text is shortened and the answer still
    // carries scores.
    const json answer = classify({{"text", std::string(500, 't')}, {"labels", {"p", "q"}}}, 64);
    ASSERT_TRUE(answer.contains("labels")) << answer.dump();
    EXPECT_EQ(answer["truncated"], true);
    // The limit covers the whole input sent, with the label list and special tokens counted in it.
    EXPECT_LE(child_.last_embedding_body["content"].size(), 64u);
}

// Every fault here is found from the request alone, so the child is not asked. The top_k rows are
// chosen to wrap: 4294967297 is 2^32 + 1 and would become 1 in 32 bits, while -4294967297 and
// 18446744073709551615 would both become -1, each a plausible value.
TEST_F(RuleHeadClassifyTest, RequestFaultsAreFourHundreds) {
    const std::string missing_text = "Missing 'input' (or 'text') string in classify request";
    const std::string no_labels =
        "this model scores a label list supplied per request; include a non-empty \"labels\" array in the request body";
    struct Case {
        json request;
        std::string message;
    } cases[] = {
        {{{"text", 5}, {"input", "tu"}, {"labels", {"p"}}}, missing_text},  // "text" wins even when not a string
        {{{"labels", {"p"}}}, missing_text},
        {json::array(), missing_text},
        {{{"text", "tu"}}, no_labels},
        {{{"text", "tu"}, {"labels", json::array()}}, no_labels},
        {{{"text", "tu"}, {"labels", "p"}}, no_labels},
        {{{"text", "tu"}, {"labels", {"p", 1}}}, "\"labels\" must be an array of strings"},
        {{{"text", "tu"}, {"labels", {"p", "p"}}}, "duplicate label: 'p'"},
        {{{"text", "tu"}, {"labels", {"p", "a\tb"}}},
         "labels must not contain control characters such as newline or tab"},
        // Numbers past 32 bits are refused by name, never wrapped into another top_k.
        {{{"text", "tu"}, {"labels", {"p"}}, {"top_k", 4294967297LL}},
         "Invalid request: top_k must be an integer from -2147483648 to 2147483647"},
        {{{"text", "tu"}, {"labels", {"p"}}, {"top_k", -4294967297LL}},
         "Invalid request: top_k must be an integer from -2147483648 to 2147483647"},
        {{{"text", "tu"}, {"labels", {"p"}}, {"top_k", 18446744073709551615ULL}},
         "Invalid request: top_k must be an integer from -2147483648 to 2147483647"},
    };
    for (const auto& c : cases) {
        // The whole object is compared, so an extra or absent member in the error fails the test
        // as well as a changed message.
        EXPECT_EQ(classify(c.request),
                  (json{{"error", {{"message", c.message}, {"type", "invalid_request_error"}, {"status_code", 400}}}}))
            << c.request.dump();
    }
    EXPECT_EQ(child_.tokenize_calls(), 0u);  // refused before the child is asked
}

TEST_F(RuleHeadClassifyTest, ChildFailuresAreAnsweredByKind) {
    const json request = {{"text", "tu"}, {"labels", {"p", "q"}}};
    // Backend errors carry no status_code, unlike the request faults, which name 400.
    const auto backend_error = [](const std::string& message) {
        return json{{"error", {{"message", message}, {"type", "backend_error"}}}};
    };
    // A window of 0 is a fault of the encoder's setup, not of the request, hence the backend
    // error.
    EXPECT_EQ(classify(request, 0), backend_error("the prompt-router encoder has no token window"));

    // An empty array and an object both lack a first result to read vectors from, so they share
    // one message.
    child_.embedding_answer = json::array();
    EXPECT_EQ(classify(request), backend_error("llama-server /embedding returned no token vectors"));
    child_.embedding_answer = json::object();
    EXPECT_EQ(classify(request), backend_error("llama-server /embedding returned no token vectors"));
    // One row for 31 tokens cannot be matched to labels and text by position, so the answer is
    // refused rather than scored in part.
    child_.embedding_answer = json::array({{{"embedding", {{1, 0}}}}});
    EXPECT_EQ(classify(request), backend_error("llama-server returned 1 token vectors for 31 tokens"));
    // The child's "too large" error is turned into a request fault, because a shorter input would
    // succeed. The 5000 is taken from the child's message and the 512 from the token window, and
    // the hint about batch size is dropped since a client cannot act on it.
    child_.embedding_answer = {
        {"error", {{"message", "input (5000 tokens) is too large; increase the physical batch size"}}}};
    EXPECT_EQ(classify(request, 512),
              (json{{"error",
                     {{"message", "input (5000 tokens) is longer than this decision model accepts (512 tokens)"},
                      {"type", "invalid_request_error"},
                      {"code", "context_length_exceeded"},
                      {"status_code", 400}}}}));
    // An error of another kind goes back unchanged, with the child's own code.
    const json other = {{"error", {{"message", "slot busy"}, {"code", 503}}}};
    child_.embedding_answer = other;
    EXPECT_EQ(classify(request), other);
}

// A failed measurement must not be stored as counts. The first request stops after one call; the
// second then needs the usual six, four to measure and two for prompts, which makes seven.
TEST_F(RuleHeadClassifyTest, TokenizeErrorsPassUnchangedAndLeaveTheCountsToMeasure) {
    const json request = {{"text", "tu"}, {"labels", {"p", "q"}}};
    child_.tokenize_error = {{"error", {{"message", "tokenizer broke"}, {"code", 500}}}};
    EXPECT_EQ(classify(request), child_.tokenize_error);
    EXPECT_EQ(child_.tokenize_calls(), 1u);
    // Assigning nullptr makes the json null again, which switches the child back to normal
    // answers.
    child_.tokenize_error = nullptr;
    EXPECT_TRUE(classify(request).contains("labels"));
    EXPECT_EQ(child_.tokenize_calls(), 7u);  // measured afresh
}

// Text can be cut but labels cannot, so an oversized label list is refused. The label-only prompt
// is 12 bytes of heading, 2 + 100 + 1 for the label line, 1 for the blank line and 6 for "Text:"
// with its newline: 122 tokens, special tokens not counted.
TEST_F(RuleHeadClassifyTest, LabelsTooLargeForTheWindowAreFourHundreds) {
    const json answer = classify({{"text", "tu"}, {"labels", {std::string(100, 'p')}}}, 64);
    EXPECT_EQ(answer["error"]["status_code"], 400);
    EXPECT_EQ(answer["error"]["message"],
              "the label list needs 122 tokens, and this model's window holds 64 with 10 reserved for markers and "
              "text. Send fewer or shorter labels.");
}

// ---- against a real llama-server ----

std::string float_bytes(const std::vector<float>& values) {
    // The string is sized first because memcpy writes straight into it; four bytes per float, with
    // no header or separators.
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());  // little-endian here
    return out;
}

TEST(RuleHeadClassifyLlamaServer, ClassifiesWithTheRealTokenizerAndTokenVectors) {
    // Where the llama.cpp tools are not installed the test is skipped with the reason and does not
    // fail.
    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    nimbo::testing::ScopedTempDir dir;
    const std::string model = (dir / "encoder.gguf").string();
    // A byte-level BPE vocabulary: its pieces cover the text exactly, as the prompt-router encoders' do.
    nimbo::testing::write_tiny_llama_gguf(model, {.vocab_file = "ggml-vocab-deepseek-coder.gguf", .vocab_size = 32256});
    // Pooling "none" makes the server return a vector per token instead of one per input, which
    // the head needs to pool labels and text separately. Both batch sizes equal the context, so a
    // prompt that fills the window still fits one physical batch.
    nimbo::testing::LlamaServerChild server(
        model, {"-c", "512", "--embeddings", "--pooling", "none", "-b", "512", "-ub", "512"});
    ASSERT_TRUE(server.wait_ready());

    // A head of 4 rows for the model's width, as the load would read it.
    const int64_t width = nimbo::testing::kTinyLlamaWidth;
    // Each of the 4 rows takes width values in the text weights and width in the label weights,
    // plus a bias in each, which gives 4 * (2 * width + 2); two more floats complete the file.
    std::vector<float> values(4 * (2 * width + 2) + 2);
    // The sine gives varied values between -1 and 1 that are the same on every run, so the test
    // needs no random seed.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    nimbo::testing::write_file(dir / "rulehead.bin", float_bytes(values));
    // The file is bare floats, so the width has to be passed in and must match the model's; the
    // number of rows is not stated anywhere else.
    const auto head = read_rule_head_file((dir / "rulehead.bin").string(), width);

    ClassifyTokenState state;
    // The lambdas hold references to the server, which is declared earlier and so outlives them.
    const RuleHeadChild child{[&](const json& body) { return server.post("/tokenize", body); },
                              [&](const json& body) { return server.post("/embedding", body); }};
    const RuleHeadModel encoder{.head = head, .token_window = 512, .state = state};
    const json request = {{"text", "The invoice is overdue, please pay today."},
                          {"labels", {"billing", "greeting", "weather"}}};
    const json first = classify_with_rule_head(request, encoder, child);
    ASSERT_TRUE(first.contains("labels")) << first.dump();
    EXPECT_EQ(first["truncated"], false);
    double total = 0;
    for (const char* label : {"billing", "greeting", "weather"}) {
        // The weights are arbitrary, so no exact score is expected. What must hold is the shape of
        // a softmax: each score above zero and a sum of 1.
        const double p = first["labels"][label].get<double>();
        EXPECT_GT(p, 0.0);
        total += p;
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
    // The vocabulary adds one BOS before the text and nothing after it.
    const MarkerCounts counts = state.marker_counts(child.tokenize);
    EXPECT_EQ(counts.special_tokens, 1u);
    EXPECT_EQ(counts.leading_special_tokens, 1u);
    EXPECT_TRUE(counts.consistent);

    // Served again from the cached label prompt: the same scores.
    const json second = classify_with_rule_head(request, encoder, child);
    for (const char* label : {"billing", "greeting", "weather"})
        EXPECT_NEAR(second["labels"][label].get<double>(), first["labels"][label].get<double>(), 1e-6);

    // A window narrower than the text cuts it.
    const json cut = classify_with_rule_head({{"text", std::string(3000, 'x') + " end"}, {"labels", {"a", "b"}}},
                                             {.head = head, .token_window = 64, .state = state}, child);
    ASSERT_TRUE(cut.contains("labels")) << cut.dump();
    EXPECT_EQ(cut["truncated"], true);
}

}  // namespace
