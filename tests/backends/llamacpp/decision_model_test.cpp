// SystemOne decision models on llama-server: the questions the pre-check
// measures, its limits and 400 texts, the batch-size rewrite, the "truncated"
// marks, the flow around "/v1/systemone" and the registration check.

#include "server/backends/llamacpp/decision_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

json invalid_request(const std::string& message) {
    return {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"status_code", 400}}}};
}

// A tokenizer that counts words: a token per space-separated word of "content".
struct WordTokenizer {
    std::vector<json> bodies;
    json operator()(const json& body) {
        bodies.push_back(body);
        json tokens = json::array();
        bool in_word = false;
        for (const char c : body["content"].get<std::string>()) {
            if (c != ' ' && !in_word) tokens.push_back(static_cast<int>(tokens.size()));
            in_word = c != ' ';
        }
        return {{"tokens", tokens}};
    }
};

std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w");
    return out;
}

DecisionQuestion question_with(size_t options) {
    DecisionQuestion q{"q", "choice question: pick", {}};
    for (size_t i = 0; i < options; ++i) q.options.push_back("o" + std::to_string(i));
    return q;
}

TEST(DecisionQuestions, OptionsFollowTheTypeAndCriteria) {
    const json request = {
        {"state", "s"},
        {"questions",
         {{"a",
           {{"type", "choice"}, {"instructions", "Pick"}, {"criteria", {{"x", "an x"}, {"y", nullptr}, {"z", ""}}}}},
          {"b", {{"type", "choice"}, {"criteria", {"p", {{"q", "a q"}}, {{"r", 1}, {"s", 2}}, 5}}}},
          {"c", {{"type", "score"}, {"instructions", {{"k", 1}}}, {"criteria", {"low", 2}}}},
          {"d", {{"type", "noul"}, {"instructions", "Is it?"}}},
          {"e", {{"type", "noul"}, {"criteria", {{"true", "it is"}, {"false", false}}}}},
          {"f", {{"type", "choice"}, {"criteria", "not options"}}},  // not collected
          {"g", {{"type", "score"}, {"criteria", {{"a", 1}}}}},
          {"h", {{"type", "other"}, {"criteria", {"a"}}}},
          {"i", "not a question"}}}};
    const auto questions = collect_decision_questions(request);
    ASSERT_EQ(questions.size(), 5u);
    EXPECT_EQ(questions[0].id, "a");
    EXPECT_EQ(questions[0].text, "choice question: Pick");
    EXPECT_EQ(questions[0].options, (std::vector<std::string>{"x: an x", "y", "z: "}));  // "" is truthy
    EXPECT_EQ(questions[1].text, "choice question: ");
    EXPECT_EQ(questions[1].options, (std::vector<std::string>{"p", "q: a q"}));
    EXPECT_EQ(questions[2].text, R"(score question: {"k":1})");
    EXPECT_EQ(questions[2].options, (std::vector<std::string>{"level 0: low", "level 1: 2"}));
    EXPECT_EQ(questions[3].options,
              (std::vector<std::string>{"true: yes, the statement holds", "false: no, the statement does not hold"}));
    EXPECT_EQ(questions[4].options,
              (std::vector<std::string>{"true: it is", "false: no, the statement does not hold"}));

    EXPECT_TRUE(collect_decision_questions(json::array()).empty());
    EXPECT_TRUE(collect_decision_questions({{"questions", json::array()}}).empty());
    EXPECT_THROW(collect_decision_questions({{"questions", {{"a", {{"type", 3}}}}}}), json::type_error);
}

TEST(DecisionLimits, Table) {
    struct Case {
        size_t options;
        std::vector<uint64_t> counts;
        uint64_t question;
        int64_t head;
        std::string expected;
    } cases[] = {
        {1, {49}, 1, 1000, "option 'o0' is 49 tokens long; this decision model reads at most 48 tokens of each option"},
        {1, {48}, 1, 1000, ""},
        {2,
         {30, 30},
         1,
         64,
         "the options take 62 tokens with one marker token each; this decision model reads at most 48 "
         "(max_head_tokens 64 minus 16)"},
        {1,
         {9},
         91,
         100,
         "the question is 91 tokens long; with these options this decision model reads at most 90 tokens of it"},
        {1, {9}, 90, 100, ""},
        {3,
         {3, 3, 3},
         9,
         20,  // the options pass through the share floor of 4; the question may take 8
         "the question is 9 tokens long; with these options this decision model reads at most 8 tokens of it"},
        {3, {3, 3, 3}, 8, 20, ""},
        {1,
         {40},
         9,
         10,  // a head smaller than its reserve: nothing available, the share floor decides
         "the options take 41 tokens with one marker token each; this decision model reads at most 0 "
         "(max_head_tokens 10 minus 16)"},
        {0, {}, 500, 10, ""},    // nothing to check
        {2, {60}, 500, 10, ""},  // a count missing
        {1, {60}, 500, 0, ""},   // no head size
        {1, {60}, 500, -5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decision_limit_error(question_with(c.options), c.counts, c.question, c.head), c.expected)
            << c.head << " " << c.question;
}

json laya_request(const std::vector<std::string>& options, const std::string& instructions) {
    json criteria = json::object();
    for (const auto& o : options) criteria[o] = nullptr;
    return {{"state", "x"},
            {"questions", {{"q1", {{"type", "choice"}, {"instructions", instructions}, {"criteria", criteria}}}}}};
}

TEST(DecisionPreCheck, OnlyLayaModelsWithAHeadSizeAreChecked) {
    WordTokenizer tokenizer;
    const json long_option = laya_request({words(60)}, "pick");
    EXPECT_FALSE(check_decision_question_limits(long_option, {"laya", 0, 0}, std::ref(tokenizer)));
    EXPECT_FALSE(check_decision_question_limits(long_option, {"openjev", 100, 0}, std::ref(tokenizer)));
    EXPECT_TRUE(tokenizer.bodies.empty());
    // Fits by its bytes: the child is not asked.
    EXPECT_FALSE(
        check_decision_question_limits(laya_request({"a", "b"}, "pick"), {"laya", 100, 0}, std::ref(tokenizer)));
    EXPECT_TRUE(tokenizer.bodies.empty());
}

TEST(DecisionPreCheck, QuestionsTheModelWouldCutAreFourHundreds) {
    WordTokenizer tokenizer;
    const DecisionModel laya{"laya", 1000, 0};
    // 49 words after the leading space: 49 tokens.
    auto refused = check_decision_question_limits(laya_request({words(49)}, "pick"), laya, std::ref(tokenizer));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, invalid_request("option '" + words(49) +
                                        "' is 49 tokens long; this decision model reads at most 48 tokens of each "
                                        "option"));
    EXPECT_EQ(tokenizer.bodies.front(), (json{{"content", " " + words(49)}}));

    // Long by bytes, short in tokens: counted and let through.
    tokenizer.bodies.clear();
    const std::string wide(300, 'w');
    EXPECT_FALSE(check_decision_question_limits(laya_request({wide}, "pick"), {"laya", 100, 0}, std::ref(tokenizer)));
    EXPECT_EQ(tokenizer.bodies.size(), 2u);  // the option, then the question

    // Of two questions, the failing one is named.
    json two = laya_request({"a"}, "pick");
    two["questions"]["q2"] = {{"type", "choice"}, {"instructions", words(200)}, {"criteria", {"a"}}};
    refused = check_decision_question_limits(two, {"laya", 100, 0}, std::ref(tokenizer));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["message"],
              "question 'q2': the question is 202 tokens long; with these options this decision model reads at most "
              "98 tokens of it");
}

TEST(DecisionPreCheck, CountingFailuresAreBackendErrors) {
    const std::string counting =
        "could not count the tokens of the question, so nimbarid cannot check that the model reads it whole";
    const json request = laya_request({words(60)}, "pick");
    const DecisionModel laya{"laya", 100, 0};
    const ChildCall refusing = [](const json&) { return json{{"error", {{"message", "busy"}}}}; };
    EXPECT_EQ(*check_decision_question_limits(request, laya, refusing),
              (json{{"error", {{"message", counting}, {"type", "backend_error"}}}}));
    const ChildCall throwing = [](const json&) -> json { throw std::runtime_error("connection refused"); };
    EXPECT_EQ((*check_decision_question_limits(request, laya, throwing))["error"]["message"],
              counting + ": connection refused");
}

TEST(DecisionAnswers, BatchSizeErrorsBecomeContextLengthErrors) {
    const auto child_error = [](const json& message) { return json{{"error", {{"message", message}, {"code", 500}}}}; };
    const auto context_error = [](const std::string& message) {
        return json{{"error",
                     {{"message", message},
                      {"type", "invalid_request_error"},
                      {"code", "context_length_exceeded"},
                      {"status_code", 400}}}};
    };
    EXPECT_EQ(rewrite_batch_size_error(
                  child_error("input (5000 tokens) is too large to process. increase the physical batch size"), 512),
              context_error("input (5000 tokens) is longer than this decision model accepts (512 tokens)"));
    EXPECT_EQ(rewrite_batch_size_error(child_error("the input is too large; increase the physical batch size"), 512),
              context_error("the input is longer than this decision model accepts (512 tokens)"));
    for (const json& other :
         {child_error("slot unavailable"), child_error(5), json{{"error", "increase the physical batch size"}},
          json::array(), json{{"answers", json::object()}}})
        EXPECT_EQ(rewrite_batch_size_error(other, 512), other) << other.dump();
}

TEST(DecisionAnswers, TruncatedMarksFollowTheDecisionType) {
    EXPECT_EQ(truncated_flag_for("openjev", ""), false);
    EXPECT_EQ(truncated_flag_for("granite-switch", "x"), false);
    EXPECT_EQ(truncated_flag_for("h2o-lightning", std::string(32000, 's')), false);
    EXPECT_EQ(truncated_flag_for("h2o-lightning", std::string(32001, 's')), std::nullopt);
    EXPECT_EQ(truncated_flag_for("lfm2-d1-omni", ""), std::nullopt);
    EXPECT_EQ(truncated_flag_for("unknown", ""), std::nullopt);

    json answer = {{"model", "m"}, {"answers", {{"a", {{"choice", "x"}, {"truncated", true}}}, {"b", 3}}}};
    mark_decision_answers(answer, "openjev", {{"state", {{"k", 1}}}});
    EXPECT_EQ(answer["answers"]["a"]["truncated"], false);
    EXPECT_EQ(answer["answers"]["b"], 3);

    // The state's compact JSON counts: 32001 bytes of state get no mark.
    json h2o = {{"answers", {{"a", json::object()}}}};
    mark_decision_answers(h2o, "h2o-lightning", {{"state", {std::string(31997, 's')}}});
    EXPECT_FALSE(h2o["answers"]["a"].contains("truncated"));
    mark_decision_answers(h2o, "h2o-lightning", {{"state", nullptr}});
    EXPECT_EQ(h2o["answers"]["a"]["truncated"], false);
}

TEST(SystemOneFlow, PreCheckPostAndMarks) {
    WordTokenizer tokenizer;
    std::vector<json> posted;
    json reply = {{"model", "child"}, {"answers", {{"q1", {{"choice", "a"}}}}}};
    SystemOneCalls calls{std::ref(tokenizer), [&](const json& body) {
                             posted.push_back(body);
                             return reply;
                         }};
    const json request = laya_request({"a", "b"}, "pick");
    const json answer = systemone_request(request, {"laya", 100, 512}, calls);
    EXPECT_EQ(answer["answers"]["q1"]["truncated"], false);
    EXPECT_EQ(answer["model"], "child");  // the caller names the model
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], request);  // as the client sent it

    // A refused question never reaches the child.
    systemone_request(laya_request({words(49)}, "pick"), {"laya", 1000, 512}, calls);
    EXPECT_EQ(posted.size(), 1u);

    // Error answers pass without marks; a batch-size error is rewritten only with a token window.
    reply = {{"error", {{"message", "input (900 tokens) exceeds; increase the physical batch size"}}}};
    EXPECT_EQ(systemone_request(request, {"openjev", 0, 512}, calls)["error"]["code"], "context_length_exceeded");
    EXPECT_EQ(json(systemone_request(request, {"openjev", 0, 0}, calls)), reply);
    reply = json::array({1});
    EXPECT_EQ(json(systemone_request(request, {"openjev", 0, 0}, calls)), reply);
}

TEST(DecisionRegistration, Table) {
    struct Case {
        bool hf_load;
        std::string architecture, type, expected;
    } cases[] = {
        {false, "lfm2", "laya", ""},
        {false, "lfm2", "vllm-decision2", ""},
        {false, "", "", ""},  // the header is not known
        {true, "lfm2", "laya",
         "model 'm' is labelled 'systemone' and sets hf_load. nimbarid must read a decision model's GGUF header to "
         "configure it, so remove hf_load."},
        {false, "lfm2", "Laya",
         "model 'm' has decision type 'Laya', which the llama.cpp that nimbarid runs does not support, so llama-server "
         "cannot load it. Use a GGUF made for upstream llama.cpp."},
        {false, "lfm2", "",
         "model 'm' is labelled 'systemone', but its GGUF has no decision head ('lfm2.decision.type'), so "
         "llama-server cannot answer /v1/systemone for it. Register it without the 'classification' and "
         "'systemone' labels."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_decision_model("m", c.hf_load, c.architecture, c.type), c.expected) << c.type;
    for (const char* type :
         {"clef", "granite-switch", "h2o-lightning", "kev", "laya", "lev", "lfm2-d1", "lfm2-d1-omni", "lfm3-d1",
          "lfm3-d1-omni", "nimble", "openbmb-minicpm-ocr-jev", "openjev", "pplx-decider", "vllm-d3", "vllm-decision2"})
        EXPECT_EQ(validate_decision_model("m", false, "a", type), "") << type;
}

TEST(DecisionRegistration, OtherModelsRefuseDecisionOperations) {
    EXPECT_EQ(
        not_decision_model_error("M", "SystemOne"),
        (json{{"error",
               {{"message", "SystemOne not supported by llama.cpp model 'M', which is not a SystemOne decision model"},
                {"type", "unsupported_operation"}}}}));
}

}  // namespace
