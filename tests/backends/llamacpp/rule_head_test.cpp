// The rule head of a prompt-router encoder: the "rulehead.bin" format and its
// checks, the head arithmetic on token vectors, and the classification answer.

#include "server/backends/llamacpp/rule_head.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

// Writes each float as four bytes, lowest first, by shifting its bit pattern, so the bytes do not
// depend on the machine's byte order. For example, 1.0f has the bits 0x3F800000 and becomes 00 00
// 80 3F.
std::string float_bytes(const std::vector<float>& values) {
    std::string out;
    for (const float v : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

// A head file of `dim` rows for `width`, its values counting up from 1.
std::string counting_head(int64_t width, uint64_t dim) {
    // Each row needs width text weights, a text bias, width label weights and a label bias, and
    // two single values follow all rows. A width of 64 with 3 rows gives 3 * 130 + 2 = 392 values.
    std::vector<float> values(dim * (2 * width + 2) + 2);
    // Each value equals its position counted from 1, so a test can tell from a parsed value where
    // in the file it was read.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    return float_bytes(values);
}

// Turns a refusal into its message so that tests can compare text; a head that parses gives an
// empty string. Other exception types are not caught and fail the test.
std::string error_of(const std::string& bytes, int64_t width) {
    try {
        parse_rule_head(bytes, width);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The file holds all text weights, then all text biases, then the label weights and label biases,
// then logit_bias and log_scale. Because the values count upwards, two swapped blocks would show
// at once.
TEST(RuleHeadFile, ValuesFollowOneAnotherInFileOrder) {
    // w = 2, d = 1: 4 * (1 * 6 + 2) = 32 bytes.
    const RuleHead head = parse_rule_head(counting_head(2, 1), 2);
    EXPECT_EQ(head.width, 2);
    EXPECT_EQ(head.dim, 1u);
    EXPECT_EQ(head.text_weight, (std::vector<float>{1, 2}));
    EXPECT_EQ(head.text_bias, (std::vector<float>{3}));
    EXPECT_EQ(head.label_weight, (std::vector<float>{4, 5}));
    EXPECT_EQ(head.label_bias, (std::vector<float>{6}));
    EXPECT_EQ(head.logit_bias, 7);
    EXPECT_EQ(head.log_scale, 8);

    // With more than one row this shows that the blocks are not interleaved by row: 192 text
    // weights, 3 text biases, 192 label weights and 3 label biases end at value 390, and the two
    // single values are 391 and 392.
    const RuleHead wide = parse_rule_head(counting_head(64, 3), 64);
    EXPECT_EQ(wide.dim, 3u);
    EXPECT_EQ(wide.text_weight.size(), 192u);
    EXPECT_EQ(wide.label_bias.back(), 3 * 130);
    EXPECT_EQ(wide.log_scale, 3 * 130 + 2);
}

// A size fits when, after taking off the two closing values, the rest is a whole and non-zero
// number of rows. For width 2 a row is 6 values, so 28 bytes (7 values) leave 5 and 36 bytes (9
// values) leave 7, and both are refused.
TEST(RuleHeadFile, SizesThatAreNoHeadOfTheWidthAreRefused) {
    const std::string head = counting_head(2, 1);  // 32 bytes
    const std::string unknown = "the encoder's embedding length is unknown, so nimbarid cannot read its rule head";
    // The width is checked before the size, so an unknown width gives its own message even for an
    // empty file. The largest widths are chosen so that the row size, or its size in bytes, would
    // overflow 64 bits if it were simply multiplied out.
    struct Case {
        std::string bytes;
        int64_t width;
        std::string expected;
    } cases[] = {
        {head, 0, unknown},  // before the size is looked at
        {head, -5, unknown},
        {"", 0, unknown},
        {"", 2, "the rule head is 0 bytes, which is no head for an encoder of width 2"},
        {head.substr(0, 8), 2, "the rule head is 8 bytes, which is no head for an encoder of width 2"},    // d = 0
        {head.substr(0, 28), 2, "the rule head is 28 bytes, which is no head for an encoder of width 2"},  // truncated
        {head.substr(0, 30), 2, "the rule head is 30 bytes, which is no head for an encoder of width 2"},
        {head + float_bytes({0}), 2, "the rule head is 36 bytes, which is no head for an encoder of width 2"},
        {head, 3, "the rule head is 32 bytes, which is no head for an encoder of width 3"},  // another width's head
        {head, 6, "the rule head is 32 bytes, which is no head for an encoder of width 6"},
        // Widths a damaged GGUF header may claim: no overflow, no read past the bytes.
        {head, std::numeric_limits<int64_t>::max(),
         "the rule head is 32 bytes, which is no head for an encoder of width 9223372036854775807"},
        {head, int64_t{1} << 62,
         "the rule head is 32 bytes, which is no head for an encoder of width 4611686018427387904"},
        {head, (std::numeric_limits<int64_t>::max() - 2) / 2,
         "the rule head is 32 bytes, which is no head for an encoder of width 4611686018427387902"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes, c.width), c.expected) << c.bytes.size() << " " << c.width;
}

// A single NaN or infinity would spread through the arithmetic into the scores, so it is refused
// when the head is parsed.
TEST(RuleHeadFile, ValuesThatAreNotFiniteAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Positions in a head of width 2 with one row, which has exactly 8 values.
    for (size_t at : {0u, 3u, 6u, 7u}) {  // a weight, a bias, logit_bias, log_scale
        for (const float bad : {nan, inf, -inf}) {
            std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
            values[at] = bad;
            EXPECT_EQ(error_of(float_bytes(values), 2), "the rule head contains a value that is not finite") << at;
        }
    }
    // The largest float and negative zero are finite and must be accepted, so the check is no
    // limit on size or sign.
    EXPECT_EQ(error_of(float_bytes({1, 2, 3, 4, 5, 6, std::numeric_limits<float>::max(), -0.0f}), 2), "");
}

// A head of 4 rows for width 64 is 4 * (4 * 130 + 2) = 2088 bytes. At width 65 a row takes 132
// values, and the 520 values before the closing two do not divide by that.
TEST(RuleHeadFile, FileIsCheckedAgainstTheWidthBeforeItIsRead) {
    nimbo::testing::ScopedTempDir dir;
    const auto path = (dir / "rulehead.bin").string();
    nimbo::testing::write_file(path, counting_head(64, 4));
    const auto head = read_rule_head_file(path, 64);
    EXPECT_EQ(head->dim, 4u);
    EXPECT_EQ(head->width, 64);

    // The inner catch checks the message and throws again, so the outer macro can confirm that an
    // exception came at all. With the inner check alone, a call that did not throw would pass
    // unnoticed.
    EXPECT_THROW(
        {
            try {
                read_rule_head_file(path, 65);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "the rule head is 2088 bytes, which is no head for an encoder of width 65");
                throw;
            }
        },
        std::runtime_error);
    // 2084 bytes are 521 values, which leaves 519 for the rows, one short of 4 * 130.
    nimbo::testing::write_file(path, counting_head(64, 4).substr(0, 2084));  // one value short
    EXPECT_THROW(read_rule_head_file(path, 64), std::runtime_error);

    // A missing file and a directory must give the same message, which names the path.
    for (const auto& unreadable : {(dir / "missing.bin").string(), dir.str()}) {
        try {
            read_rule_head_file(unreadable, 64);
            // Records a failure without leaving the test, so the second path is still tried.
            ADD_FAILURE() << unreadable;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not read the rule head file " + unreadable);
        }
    }
}

// Both -1 and 0 count as no request. A positive size is kept as it is, even below the default.
TEST(RuleHeadWindow, NothingRequestedMeansTwoThousandFortyEight) {
    EXPECT_EQ(rulehead_ctx_size(-1), 2048);
    EXPECT_EQ(rulehead_ctx_size(0), 2048);
    EXPECT_EQ(rulehead_ctx_size(512), 512);
}

// w = 2, d = 2 with identity projections, so each projection is the pooled vector made unit length.
RuleHead identity_head(float log_scale, float logit_bias, std::vector<float> text_bias = {0, 0}) {
    // The two score settings and the text bias are the only things that vary, so each difference
    // between the score cases comes from one of them.
    RuleHead head;
    head.width = 2;
    head.dim = 2;
    head.text_weight = {1, 0, 0, 1};
    head.text_bias = std::move(text_bias);
    head.label_weight = {1, 0, 0, 1};
    head.label_bias = {0, 0};
    head.log_scale = log_scale;
    head.logit_bias = logit_bias;
    return head;
}

// Each score is the cosine between the projected text and the projected label, times a scale of e
// to the log_scale, plus logit_bias; a softmax over the labels follows. In the first case the
// scores are 0 and 0.7071, and e^0.7071 is 2.028, so label p gets 1 / 3.028 = 0.330.
TEST(RuleHeadScores, FollowFromTheHeadAndTheTokenVectors) {
    // Tokens 0 and 1 are the text ([1, 0] pooled), token 2 label p ([0, 1]), tokens 3 and 4 label q ([1, 1]).
    const json vectors = {{2, 0}, {0, 0}, {0, 3}, {1, 0}, {0, 1}};
    // The first member lists the token positions of each label, the second those of the text. They
    // index into the vectors above, so the text may stand anywhere in the request.
    const LabelTokens tokens{{{2}, {3, 4}}, {0, 1}};
    struct Case {
        RuleHead head;
        double p, q;
    } cases[] = {
        {identity_head(0, 0), 0.3302384506733431, 0.6697615493266569},  // cosines 0 and 1/sqrt(2), scale 1
        {identity_head(0, 5), 0.3302384506733431, 0.6697615493266569},  // logit_bias shifts both alike
        {identity_head(std::log(2.0f), 0), 0.19557031749304313, 0.8044296825069569},  // scale 2
        {identity_head(10, 0), 6.126646237158801e-10, 0.9999999993873354},            // scale capped at 30
        {identity_head(0, 0, {0, 1}), 0.42729570720446314, 0.5727042927955369},       // text [1, 1]: 1/sqrt(2), 1
    };
    for (const auto& c : cases) {
        // The 5 is the number of tokens sent, which must equal the number of vectors that came
        // back.
        const auto probabilities = score_labels(c.head, vectors, 5, tokens);
        ASSERT_EQ(probabilities.size(), 2u);
        EXPECT_NEAR(probabilities[0], c.p, 1e-6) << c.head.log_scale << " " << c.head.logit_bias;
        EXPECT_NEAR(probabilities[1], c.q, 1e-6) << c.head.log_scale << " " << c.head.logit_bias;
    }
}

// The reply comes from another process, so its shape is checked against the request before any
// arithmetic: first the number of vectors, then the width of each one, then the type of its
// numbers.
TEST(RuleHeadScores, VectorsThatDoNotMatchTheRequestAreBackendErrors) {
    const RuleHead head = identity_head(0, 0);
    const LabelTokens tokens{{{1}}, {0}};
    // Hides the function of the same name above. It catches std::exception because the JSON
    // library's type errors do not derive from std::runtime_error.
    const auto error_of = [&](const json& vectors, size_t sent) -> std::string {
        try {
            score_labels(head, vectors, sent, tokens);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of({{1, 0}}, 2), "llama-server returned 1 token vectors for 2 tokens");
    // A reply that is not an array counts as 0 vectors, and an entry that is not an array counts
    // as width 0, so both fall under the ordinary mismatch messages.
    EXPECT_EQ(error_of(json::object(), 2), "llama-server returned 0 token vectors for 2 tokens");
    EXPECT_EQ(error_of({{1, 0}, {1, 0, 0}}, 2),
              "llama-server returned a token vector of width 3 for a rule head of width 2");
    EXPECT_EQ(error_of({{1, 0}, 7}, 2), "llama-server returned a token vector of width 0 for a rule head of width 2");
    const std::string type_error = error_of({{1, 0}, {1, "x"}}, 2);
    // This text comes from the JSON library, so only the part that names the types is compared.
    EXPECT_NE(type_error.find("type must be number, but is string"), std::string::npos) << type_error;
    // Whole, fractional and negative numbers may be mixed within a reply.
    EXPECT_EQ(error_of({{1, 0}, {0.5, -1}}, 2), "");
}

// With a top k of 2 the labels a (0.5) and c (0.3) stay and b (0.2) is dropped. The kept
// probabilities are not scaled up again, so they may add up to less than 1.
TEST(RuleHeadAnswer, KeepsTheTopKByProbabilityAndWritesLabelsInKeyOrder) {
    const std::vector<std::string> labels = {"b", "a", "c"};
    const std::vector<double> probabilities = {0.2, 0.5, 0.3};
    EXPECT_EQ(labels_response(labels, probabilities, 2, false).dump(),
              R"({"labels":{"a":0.5,"c":0.3},"truncated":false})");
    // A top k of 0 or below keeps all labels, as does one equal to their number. The keys come out
    // sorted because a JSON object here is ordered by key, not by request or probability.
    EXPECT_EQ(labels_response(labels, probabilities, 0, true).dump(),
              R"({"labels":{"a":0.5,"b":0.2,"c":0.3},"truncated":true})");
    EXPECT_EQ(labels_response(labels, probabilities, -1, false)["labels"].size(), 3u);
    EXPECT_EQ(labels_response(labels, probabilities, 3, false)["labels"].size(), 3u);
    // Equal probabilities: the label that came first in the request wins.
    EXPECT_EQ(labels_response({"y", "x"}, {0.5, 0.5}, 1, false)["labels"], (json{{"y", 0.5}}));
    // A probability of exactly 1 must stay a floating-point number in the JSON, so clients see one
    // number type throughout.
    EXPECT_TRUE(labels_response({"x"}, {1.0}, 0, false)["labels"]["x"].is_number_float());
}

}  // namespace
