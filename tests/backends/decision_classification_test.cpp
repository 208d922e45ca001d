// Label classification through a decision model: the request built from the
// labels, the scores read back from its answer, and what a backend does to
// every decision answer it passes on.

#include "server/backends/decision_classification.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace nimbo::backends;
using nlohmann::json;

TEST(DecisionClassification, RequestKeepsLabelOrderAndMemberOrder) {
    // The labels are "b", " a" and "a" on purpose: a sorting JSON object would put " a" first.
    // Comparing the dumped text makes member order count, and the leading space shows that labels
    // are not trimmed, so " a" and "a" are two labels.
    const auto request = build_decision_request("some text", json{"b", " a", "a"});
    EXPECT_EQ(request.dump(),
              R"({"state":"some text","questions":{"label":{"type":"choice","instructions":)"
              R"("Which category does this text belong to?","criteria":{"b":null," a":null,"a":null}}}})");
}

TEST(DecisionClassification, RequestRefusesBadLabels) {
    // The checks go from shape to content: an empty array, a bare string and a list with a number
    // share one message, then come blank labels, then duplicates, whose message quotes the
    // repeated label.
    struct Case {
        json labels;
        std::string message;
    } cases[] = {
        {json::array(), "\"labels\" must be a non-empty array of strings"},
        {"a", "\"labels\" must be a non-empty array of strings"},
        {json{"a", 1}, "\"labels\" must be a non-empty array of strings"},
        {json{"a", "\t"}, "labels must not be empty or whitespace-only"},
        {json{""}, "labels must not be empty or whitespace-only"},
        {json{"a", "b", "a"}, "duplicate label: 'a'"},
    };
    for (const Case& c : cases) {
        // ADD_FAILURE records a label list that was wrongly accepted and lets the loop go on to
        // the other cases.
        try {
            build_decision_request("t", c.labels);
            ADD_FAILURE() << c.labels.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message) << c.labels.dump();
        }
    }
}

// Wraps the probabilities under the question id "label", the same id that build_decision_request
// writes, since the parser looks for its scores there.
json answer_with(const json& probabilities) { return {{"answers", {{"label", {{"probabilities", probabilities}}}}}}; }

TEST(DecisionClassification, ScoresRankedAndCut) {
    const json labels = {"a", "b", "c"};
    // With top_k 2, the scores 0.2, 0.5 and 0.3 leave b and c; a falls below the cut.
    EXPECT_EQ(parse_decision_scores(answer_with({{"a", 0.2}, {"b", 0.5}, {"c", 0.3}}), labels, 2),
              (json{{"labels", {{"b", 0.5}, {"c", 0.3}}}}));
    // On a tie at the cut the earlier label wins: a and b both have 0.4, and top_k 1 keeps a.
    EXPECT_EQ(parse_decision_scores(answer_with({{"a", 0.4}, {"b", 0.4}, {"c", 0.2}}), labels, 1),
              (json{{"labels", {{"a", 0.4}}}}));
    // Zero and negative values mean no cut, and a top_k at or above the label count leaves all
    // three labels.
    for (const int top_k : {0, -3, 3, 7})
        EXPECT_EQ(
            parse_decision_scores(answer_with({{"a", 0.4}, {"b", 0.4}, {"c", 0.2}}), labels, top_k)["labels"].size(),
            3u);
    // Whole-number probabilities must come back as floating-point numbers, so clients see one
    // type. The truncated flag sits inside the label's answer and is lifted to the top level of
    // the result.
    json truncated = answer_with({{"a", 1}, {"b", 0}, {"c", 0}});
    truncated["answers"]["label"]["truncated"] = true;
    const json scored = parse_decision_scores(truncated, labels, 0);
    EXPECT_TRUE(scored["labels"]["a"].is_number_float());
    EXPECT_EQ(scored["truncated"], true);
}

TEST(DecisionClassification, AnswersThatDoNotScoreTheLabelsAreRefused) {
    const json labels = {"a", "b"};
    // In order: no answers at all, answers that are not an object, a label without a score, a
    // foreign label in place of b, a score given as text, and scores above 1 and below 0. One
    // message covers them all.
    const json bad[] = {
        json::object(),
        json{{"answers", json::array()}},
        answer_with({{"a", 0.5}}),
        answer_with({{"a", 0.5}, {"x", 0.5}}),
        answer_with({{"a", 0.5}, {"b", "0.5"}}),
        answer_with({{"a", 1.5}, {"b", 0}}),
        answer_with({{"a", -0.1}, {"b", 0}}),
    };
    for (const json& answer : bad) {
        try {
            parse_decision_scores(answer, labels, 0);
            ADD_FAILURE() << answer.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "decision model response did not score the requested labels");
        }
    }
}

TEST(DecisionClassification, EveryQuestionRefusedForLengthIsOneContextLengthError) {
    // A null pointer leaves the message member out, while "" writes an empty one. Both forms occur
    // below and neither may end up as the client's message.
    const auto refused = [](const char* message) {
        json one = {{"error", "max_length_exceeded"}};
        if (message) one["message"] = message;
        return one;
    };
    const json answered = {{"probabilities", {{"a", 1}}}};
    struct Case {
        json answer;
        json message;  // null: no error document
    } cases[] = {
        {{{"answers", {{"label", refused("state is 900 tokens, the model takes 512")}}}},
         "state is 900 tokens, the model takes 512"},
        {{{"answers", {{"label", refused(nullptr)}}}}, "the text is longer than this decision model accepts"},
        // The first non-empty message in question-id order.
        {{{"answers", {{"b", refused("from b")}, {"a", refused("")}, {"c", refused("from c")}}}}, "from b"},
        {{{"answers", {{"a", refused("too long")}, {"b", answered}}}}, nullptr},
        {{{"answers", {{"a", {{"error", "other"}}}}}}, nullptr},
        {{{"answers", {{"a", "max_length_exceeded"}}}}, nullptr},
        {{{"answers", json::object()}}, nullptr},
        {{{"answers", json::array()}}, nullptr},
        {json::array(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // An error document comes back only if there is at least one question and each was refused
        // for length. One answered question, another error code, a plain string as an answer or an
        // empty answers object gives null, and the answer is then passed on as it is.
        const json error = decision_answer_error_json(c.answer);
        if (c.message.is_null()) {
            EXPECT_TRUE(error.is_null()) << error.dump();
            continue;
        }
        EXPECT_EQ(error, (json{{"error",
                                {{"message", c.message},
                                 {"type", "invalid_request_error"},
                                 {"code", "context_length_exceeded"},
                                 {"status_code", 400}}}}));
    }
}

TEST(DecisionClassification, TruncatedIsSetInEveryAnswerObject) {
    // Parsed as ordered_json so that z stays ahead of a and the whole text can be compared. The
    // flag is added to z, overwrites the true already in a, and skips n, which is a number and
    // cannot hold a member.
    auto answer = nlohmann::ordered_json::parse(
        R"({"answers":{"z":{"probabilities":{"a":1}},"a":{"error":"max_length_exceeded","truncated":true},"n":3}})");
    mark_answers_truncated(answer, false);
    EXPECT_EQ(answer.dump(), R"({"answers":{"z":{"probabilities":{"a":1},"truncated":false},)"
                             R"("a":{"error":"max_length_exceeded","truncated":false},"n":3}})");
    // Documents without an answers object must come back byte for byte, even though the flag
    // passed here is true.
    for (const char* other : {R"({"answers":[{"a":1}]})", R"({"error":"busy"})", "[1]"}) {
        auto untouched = nlohmann::ordered_json::parse(other);
        mark_answers_truncated(untouched, true);
        EXPECT_EQ(untouched.dump(), other);
    }
}

// The label-list check of classification requests.
TEST(ValidateLabels, FirstFaultInLabelOrder) {
    // The result is the message of the first fault, or an empty string if the labels are accepted.
    // Labels are checked one at a time: "x\ny" is reported before the blank label after it. Within
    // one label the blank check goes first, so "\t" alone is blank while "a\tb" has a control
    // character. An empty list passes here, unlike in build_decision_request.
    struct Case {
        std::vector<std::string> labels;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"a", " a", "a b", "\xc3\xa9t\xc3\xa9"}, ""},  // untrimmed, UTF-8 accepted
        {{"a", "\t"}, "labels must not be blank"},
        {{""}, "labels must not be blank"},
        {{"a\tb"}, "labels must not contain control characters such as newline or tab"},
        {{"a\x7f"}, "labels must not contain control characters such as newline or tab"},
        {{"a", "a"}, "duplicate label: 'a'"},
        {{"x\ny", " "}, "labels must not contain control characters such as newline or tab"},
        {{"b", "b", "\r\n"}, "duplicate label: 'b'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nimbo::backends::validate_labels(c.labels), c.expected) << ::testing::PrintToString(c.labels);
}

}  // namespace
