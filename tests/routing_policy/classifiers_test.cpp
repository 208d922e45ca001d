// The classifiers of a routing policy over scripted model calls, and the
// services that turn Router answers into what the classifiers read.

#include "server/routing_policy/classifiers.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routing_policy/classifier_specs.h"
#include "server/routing_policy/routing_features.h"
#include "tests/support/log_capture.h"

namespace {

using nimbo::ClassifierResult;
using nimbo::ClassifierRouterCalls;
using nimbo::ClassifierServices;
using nimbo::RoutingFeatures;
using nimbo::testing::LogCapture;
using nlohmann::json;
using nlohmann::ordered_json;

// Malformed entries surface as exceptions from the parser. Only the routed judge in the
// LlmClassifier test passes true for from_router; that choice changes which request fields the
// judge is shown.
std::shared_ptr<const nimbo::Classifier> classifier_of(const json& entry, bool from_router = false) {
    return nimbo::parse_classifier(entry, from_router);
}

// Sets chars to the byte length of the text, which matches the character count only for ASCII.
// Results come back by value and the helper touches no shared state, so the similarity test can
// call it from several threads.
ClassifierResult classify(const nimbo::Classifier& classifier, const ClassifierServices& services,
                          const std::string& text = "my invoice is wrong") {
    const RoutingFeatures features{.text = text, .chars = text.size()};
    return classifier.classify({features, services});
}

// Gives the what() text of the exception, or an empty string when nothing was thrown. Comparing
// with a non-empty message therefore also fails if the call unexpectedly succeeds.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ClassifierServices, LabelScoresComeFromTheShapesBackendsAnswerWith) {
    struct Case {
        json answer;
        std::map<std::string, double> scores;
    };
    // In these nested braces, a list whose elements are each a pair starting with a string becomes
    // a JSON object, and other lists become arrays. One extra brace level thus turns an object
    // into an array holding it. The cases show that an empty labels object gives way to scores,
    // that non-numeric values such as "high" and stray array elements such as "x" are skipped, and
    // that the repeated label a ends at 0.3, which is both the later and the larger score.
    const std::vector<Case> cases = {
        {{{"labels", json::object()}, {"scores", {{"a", 0.2}, {"b", 1}}}}, {{"a", 0.2}, {"b", 1.0}}},
        {{{"label", "a"}, {"score", 0.7}, {"other", 0.1}}, {{"a", 0.7}}},
        {{{"a", 0.4}, {"b", "high"}, {"c", 1}}, {{"a", 0.4}, {"c", 1.0}}},
        {json::parse(R"([{"label": "a", "score": 0.1}, {"label": "a", "score": 0.3}, "x"])"), {{"a", 0.3}}},
        {{{"data", {{{"label", "b"}, {"score", 0.5}}}}}, {{"b", 0.5}}},
        {{{"classifications", {{{"label", "c"}, {"score", 0}}}}}, {{"c", 0.0}}},
        // A chat answer's text is parsed as the scores.
        {{{"choices", {{{"message", {{"content", R"({"a": 0.9})"}}}}}}}, {{"a", 0.9}}},
    };
    // Exact comparison of doubles works here because the scores are passed through without
    // arithmetic.
    for (const Case& c : cases) EXPECT_EQ(nimbo::answer_label_scores(c.answer), c.scores) << c.answer.dump();

    // Chat content must be bare JSON here: a Markdown fence or leading prose is refused, although
    // the llm classifier further down accepts a fenced reply. An out-of-range number fails the
    // whole answer, while a non-numeric value beside a usable one is merely skipped. The error
    // text gains a detail only when error is an object with a message, not when it is a plain
    // string.
    const std::vector<std::pair<json, std::string>> failures = {
        {{{"error", {{"message", "model crashed"}}}}, "classifier request failed: model crashed"},
        {{{"error", "bad"}}, "classifier request failed"},
        {{{"choices", {{{"message", {{"content", "```json\n{\"a\": 0.9}\n```"}}}}}}},
         "classifier chat content did not contain label scores"},
        {{{"choices", {{{"text", "Sure! {\"a\": 1}"}}}}}, "classifier chat content did not contain label scores"},
        {{{"object", "list"}}, "classifier response did not contain label scores"},
        {{{"a", 0.5}, {"b", 1.2}}, "classifier score for label 'b' must be in [0, 1]"},
    };
    for (const auto& [answer, message] : failures)
        EXPECT_EQ(failure_of([&] { nimbo::answer_label_scores(answer); }), message) << answer.dump();
}

// Router calls that record the requests they get.
struct RecordedCalls {
    // Requests of the four recorded calls share this list in call order, so back() is the latest
    // one whichever service sent it.
    std::vector<json> requests;
    std::vector<std::string> loads;
    // Type and answer are read at call time through the captured this pointer, so a test can
    // change them after the services have been built.
    nimbo::ModelType type = nimbo::ModelType::Classification;
    json answer = {{"labels", {{"a", 0.5}}}, {"truncated", true}};

    // The lambdas capture this, so the RecordedCalls object must outlive the services made from it
    // and stay at the same address. Without a loader, an empty std::function is handed over.
    ClassifierServices services(bool with_loader = true) {
        ClassifierRouterCalls calls;
        const auto record = [this](const json& request) {
            requests.push_back(request);
            return answer;
        };
        calls.classify = record;
        calls.chat_completion = record;
        calls.embeddings = record;
        // Reparsing into plain json sorts the object keys, so a test that cares about key order
        // cannot use this recorder and must look at the dumped text itself.
        calls.systemone = [this](const ordered_json& request) {
            requests.push_back(json::parse(request.dump()));
            return answer;
        };
        calls.model_type = [this](const std::string&) { return type; };
        nimbo::PolicyModelLoader loader;
        if (with_loader) loader = [this](const std::string& model) { loads.push_back(model); };
        return nimbo::make_classifier_services(std::move(calls), std::move(loader));
    }
};

// The model type reported by the Router decides the request: a classification model gets a plain
// input request, any other type gets a chat prompt asking for JSON scores. Zero-shot has no such
// fallback, as a chat model is refused.
TEST(ClassifierServices, ClassifyAsksAClassificationModelAndJudgesWithAnyOther) {
    RecordedCalls calls;
    const ClassifierServices services = calls.services();
    nimbo::ClassifierScores scores = services.classify("clf", "text");
    // Whole-object equality also proves that no extra fields are sent.
    EXPECT_EQ(calls.requests.back(), (json{{"model", "clf"}, {"input", "text"}}));
    EXPECT_EQ(scores.truncated, true);
    EXPECT_EQ(calls.loads, (std::vector<std::string>{"clf"}));

    calls.type = nimbo::ModelType::Llm;
    // The answer claims truncation on purpose, to show that the chat path drops the flag instead
    // of passing it on.
    calls.answer = {{"choices", {{{"message", {{"content", R"({"a": 1})"}}}}}}, {"truncated", true}};
    scores = services.classify("chat", "text");
    EXPECT_EQ(calls.requests.back()["messages"][0]["content"],
              "Classify the user input. Return only JSON mapping label names to numeric scores.");
    EXPECT_EQ(calls.requests.back()["temperature"], 0.0);
    // The flag is an optional, so this checks that it is empty; an optional holding false would
    // fail the expectation.
    EXPECT_FALSE(scores.truncated);  // a judge reports no truncation

    // The type is still Llm from the step above, which is what triggers the refusal.
    EXPECT_EQ(failure_of([&] { services.zero_shot_classify("chat", "t", {"a"}); }),
              "zero-shot classifier model 'chat' is not a classification model; it cannot score a per-request label "
              "list");
    // Building services from empty calls and a null loader succeeds; the missing call is reported
    // only once the service is used.
    EXPECT_EQ(failure_of([&] { nimbo::make_classifier_services({}, nullptr).embeddings("m", "t"); }),
              "Router embeddings call is not configured");
}

TEST(ClassifierServices, ChatSwitchesThinkingOffAndSystemOneSendsTheQuestionInOrder) {
    RecordedCalls calls;
    const ClassifierServices services = calls.services();
    calls.answer = {{"choices", {{{"message", {{"content", "reply"}}}}}}};
    EXPECT_EQ(services.chat("judge", "system", "user"), "reply");
    // This refers to an element of the requests vector. Another service call may reallocate the
    // vector and leave the reference dangling, so the checks through it must come before the next
    // chat call.
    const json& request = calls.requests.back();
    EXPECT_EQ(request["max_tokens"], 256);
    EXPECT_EQ(request["response_format"], (json{{"type", "json_object"}}));
    // Thinking is switched off in two places, the template arguments and a prefix on the user
    // message, and the top-level field must stay absent.
    EXPECT_FALSE(request.contains("enable_thinking"));
    EXPECT_EQ(request["chat_template_kwargs"], (json{{"enable_thinking", false}}));
    EXPECT_EQ(request["messages"][1]["content"], "/no_think\nuser");
    calls.answer = {{"id", "x"}};
    EXPECT_EQ(failure_of([&] { services.chat("judge", "s", "u"); }),
              "chat completion response did not contain text content");

    // The key z comes before a so that a conversion to plain json, which sorts keys, would show up
    // as a changed order.
    ordered_json question =
        ordered_json::parse(R"({"type": "choice", "instructions": "i", "criteria": {"z": null, "a": null}})");
    std::string sent;
    ClassifierRouterCalls ordered;
    ordered.model_type = [](const std::string&) { return nimbo::ModelType::Classification; };
    ordered.systemone = [&sent](const ordered_json& r) {
        sent = r.dump();
        // The answer to the question is a string where an object is needed. The service refuses it
        // only after sending the request, so sent is already filled when the text is compared
        // below.
        return json{{"answers", {{"question", "not an object"}}}};
    };
    const ClassifierServices systemone = nimbo::make_classifier_services(ordered, nullptr);
    EXPECT_EQ(failure_of([&] { systemone.systemone("dec", "state", question); }),
              "systemone response has no answer to the question");
    // The question travels inside a questions object under the fixed key "question", with its own
    // keys and its null descriptions intact.
    EXPECT_EQ(sent, R"({"model":"dec","state":"state","questions":{"question":{"type":"choice","instructions":"i",)"
                    R"("criteria":{"z":null,"a":null}}}})");
}

// A usable first data element gives the vector, and a top-level embedding serves when there is no
// data.
TEST(ClassifierServices, EmbeddingsAreReadFromTheFirstDataElementOrTheAnswer) {
    RecordedCalls calls;
    const ClassifierServices services = calls.services();
    calls.answer = {{"data", {{{"embedding", {1, 0.5}}}}}};
    EXPECT_EQ(services.embeddings("e", "t"), (std::vector<float>{1.0F, 0.5F}));
    calls.answer = {{"embedding", {2}}};
    EXPECT_EQ(services.embeddings("e", "t"), (std::vector<float>{2.0F}));
    // A data element with an unusable embedding is an error even though a valid top-level
    // embedding is present; the fallback does not cover it.
    calls.answer = {{"data", {{{"embedding", "x"}}}}, {"embedding", {1}}};
    EXPECT_EQ(failure_of([&] { services.embeddings("e", "t"); }),
              "embedding response did not contain an embedding array");
    // One non-numeric element rejects the whole vector instead of being dropped, since dropping it
    // would change the dimension.
    calls.answer = {{"embedding", {1, "x"}}};
    EXPECT_EQ(failure_of([&] { services.embeddings("e", "t"); }), "embedding response contained a non-numeric value");
    calls.answer = {{"embedding", json::array()}};
    EXPECT_EQ(failure_of([&] { services.embeddings("e", "t"); }), "embedding response contained an empty embedding");
}

// Times are passed in as seconds, so the test needs no waiting. The call at 1010 is suppressed but
// still counted: the one at 1060, exactly 60 seconds after the first, logs with count 3, the total
// so far and not the 2 calls since the last log. At 1119 only 59 seconds have passed since 1060,
// so it stays quiet.
TEST(LogThrottle, LogsTheFirstAndThenOnceAMinuteWithTheCount) {
    nimbo::LogThrottle throttle;
    const auto first = throttle.should_log_at(1000);
    EXPECT_TRUE(first.log);
    EXPECT_EQ(first.count, 1u);
    EXPECT_FALSE(throttle.should_log_at(1010).log);
    const auto third = throttle.should_log_at(1060);
    EXPECT_TRUE(third.log);
    EXPECT_EQ(third.count, 3u);
    EXPECT_FALSE(throttle.should_log_at(1119).log);
}

// Texts of up to 256 bytes are kept as they are. This one has 252 + 2 + 50 = 304 bytes; with three
// bytes for the dots, 253 would remain, which falls in the middle of the é. The cut therefore
// moves back to 252, giving 255 bytes in total and valid UTF-8.
TEST(FailedClassifierResult, CutsLongTextsBeforeAWholeCharacter) {
    const std::string text = std::string(252, 'a') + "é" + std::string(50, 'b');  // é spans bytes 252 and 253
    const ClassifierResult result = nimbo::failed_classifier_result(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, std::string(252, 'a') + "...");
    EXPECT_EQ(nimbo::failed_classifier_result(std::string(256, 'x')).error, std::string(256, 'x'));
}

TEST(ModelBackedClassifiers, CheckTheLabelSetAndApplyTheirTruncationPolicy) {
    ClassifierServices services;
    // The fake service returns a copy of this variable on each call, so editing it between calls
    // scripts the next answer.
    nimbo::ClassifierScores answer{.scores = {{"billing", 0.9}, {"other", 0.1}}};
    services.zero_shot_classify = [&answer](const std::string&, const std::string&, const std::vector<std::string>&) {
        return answer;
    };
    const auto zero_shot =
        classifier_of({{"id", "z"}, {"type", "zero_shot"}, {"model", "m"}, {"labels", {"billing", "shipping"}}});
    // Must exist before the classify calls whose log lines it is meant to catch.
    LogCapture log;
    // The answer has two labels, as requested, but "other" stands where "shipping" was asked for.
    // The check thus compares names and not just the number of labels.
    ClassifierResult result = classify(*zero_shot, services);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "the backend scored a different label set than the request sent, so it ignored the per-request labels");

    answer.scores = {{"billing", 0.9}, {"shipping", 0.1}};
    answer.truncated = true;
    EXPECT_TRUE(classify(*zero_shot, services).ok);  // "score": used anyway, logged
    EXPECT_TRUE(log.contains("classifier 'z' (zero_shot, model 'm') scored an input the backend had cut"));

    // Same entry apart from on_truncation. With "fail", only an explicit false is accepted: true
    // fails because the text was cut, and an empty flag fails because nothing is known about it.
    const auto strict = classifier_of({{"id", "s"},
                                       {"type", "zero_shot"},
                                       {"model", "m"},
                                       {"labels", {"billing", "shipping"}},
                                       {"on_truncation", "fail"}});
    result = classify(*strict, services);
    EXPECT_EQ(result.error,
              "the backend cut the input text to fit its token window, so the scores cover only part of the request");
    EXPECT_EQ(result.truncated, true);
    answer.truncated.reset();
    EXPECT_EQ(classify(*strict, services).error,
              "the backend does not report whether it cut the input, so on_truncation=fail cannot trust the scores "
              "(vantrel-server reports it from 0.4.0)");
    answer.truncated = false;
    EXPECT_TRUE(classify(*strict, services).ok);

    // An unset service yields a failed result with a reason and does not throw
    // std::bad_function_call.
    EXPECT_EQ(classify(*zero_shot, ClassifierServices{}).error, "no zero-shot classification service is configured");
    // A residency conflict passes through classify to the caller. Other errors, such as the
    // runtime_error in the LlmClassifier test, are turned into a failed result, so a catch-all
    // around the service call would break this distinction.
    services.zero_shot_classify = [](const std::string& model, const std::string&,
                                     const std::vector<std::string>&) -> nimbo::ClassifierScores {
        throw nimbo::RouterResidencyConflictException(model, "resident", "npu");
    };
    EXPECT_THROW(classify(*zero_shot, services), nimbo::RouterResidencyConflictException);
}

TEST(SystemOneClassifier, ScoresEachQuestionTypeFromItsAnswer) {
    json answer;
    ClassifierServices services;
    // At this level the service hands back the answer to the one question, already taken out of
    // the Router's answers wrapper.
    services.systemone = [&answer](const std::string&, const std::string&, const ordered_json&) { return answer; };
    const auto question = [](const json& q) {
        return classifier_of({{"id", "d"}, {"type", "systemone"}, {"model", "m"}, {"question", q}});
    };
    // A noul answer carries one probability p, which becomes the score of "true", with 1 - p for
    // "false".
    const auto noul = question({{"type", "noul"}, {"instructions", "angry?"}});
    answer = {{"noul", 0.8}};
    // Written as 1 - 0.8 because the comparison is exact and that result differs from the literal
    // 0.2 in binary floating point.
    EXPECT_EQ(classify(*noul, services).scores, (std::map<std::string, double>{{"false", 1 - 0.8}, {"true", 0.8}}));
    answer = {{"noul", 1.2}};
    EXPECT_EQ(classify(*noul, services).error, "systemone answer probability is outside [0, 1]");
    // A JSON boolean does not count as a number, so true is not read as 1.
    answer = {{"noul", true}};
    EXPECT_EQ(classify(*noul, services).error, "systemone answer holds a non-numeric probability");

    const auto levels =
        question({{"type", "score"}, {"instructions", "urgent?"}, {"criteria", {"low", "mid", "high"}}});
    // The keys are positions in the criteria array, mapped back to the level names: "0" is low,
    // "1" is mid, "2" is high.
    answer = {{"probabilities", {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}}}, {"truncated", false}};
    ClassifierResult result = classify(*levels, services);
    EXPECT_EQ(result.scores, (std::map<std::string, double>{{"high", 0.5}, {"low", 0.2}, {"mid", 0.3}}));
    EXPECT_EQ(result.truncated, false);
    // Three levels allow the indexes 0 to 2, so "3" is refused although the probabilities add up
    // to 1. The next answer leaves out index 2 and is refused for covering too few options.
    answer = {{"probabilities", {{"0", 0.2}, {"1", 0.3}, {"2", 0.4}, {"3", 0.1}}}};
    EXPECT_EQ(classify(*levels, services).error, "systemone answer level index '3' is out of range");
    answer = {{"probabilities", {{"0", 0.5}, {"1", 0.5}}}};
    EXPECT_EQ(classify(*levels, services).error, "the answer covers a different option set than the question asked");

    const auto choice = question({{"type", "choice"},
                                  {"instructions", "team?"},
                                  {"criteria", {"billing", {{"shipping", "where an order is"}}}}});
    // Choice answers are keyed by option name. The count matches, but "returns" was not an option
    // and "shipping" is missing.
    answer = {{"probabilities", {{"billing", 0.4}, {"returns", 0.6}}}};
    EXPECT_EQ(classify(*choice, services).error, "the answer covers a different option set than the question asked");
}

TEST(SystemOneQuestion, KeepsTheAuthorsOptionOrderAndRefusesMalformedQuestions) {
    // The entry is plain json, which sorts object keys but keeps array order. Giving the options
    // as an array is what preserves shipping before billing.
    const json entry = {
        {"id", "d"},
        {"type", "systemone"},
        {"model", "m"},
        {"question",
         {{"type", "choice"}, {"instructions", "team?"}, {"criteria", {"shipping", {{"billing", "money"}}}}}}};
    const nimbo::SystemOneQuestion parsed = nimbo::parse_systemone_question(entry, "d");
    EXPECT_EQ(parsed.labels, (std::vector<std::string>{"shipping", "billing"}));
    // The array becomes an ordered object: a bare name gets a null description, and a one-key
    // object supplies its text. Comparing the dump checks the key order too.
    EXPECT_EQ(parsed.question.dump(),
              R"({"type":"choice","instructions":"team?","criteria":{"shipping":null,"billing":"money"}})");
    // Instructions may be structured data as well as text, and noul needs no criteria.
    EXPECT_EQ(nimbo::parse_systemone_question({{"question", {{"type", "noul"}, {"instructions", {{"a", 1}}}}}}, "d")
                  .question.dump(),
              R"({"type":"noul","instructions":{"a":1}})");

    // Each question has one defect, so the message can be tied to it. The first also holds a valid
    // lowercase type, which leaves the unknown key "Type" as the only reason and shows that keys
    // are case-sensitive.
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"Type", "noul"}, {"instructions", "x"}, {"type", "noul"}}, "question has unknown key 'Type'"},
        {{{"type", "noul"}, {"instructions", " \n"}},
         "question instructions must be non-blank text, or a non-empty object or array"},
        {{{"type", "pick"}, {"instructions", "x"}}, "question type must be one of: choice, noul, score"},
        {{{"type", "choice"}, {"instructions", "x"}, {"criteria", {{"a", nullptr}, {"b", nullptr}}}},
         "choice criteria must be an array of option names and one-key {option: description} objects, such as "
         "[\"billing\", {\"shipping\": \"where an order is\"}]; an object would reach the model in alphabetical order"},
        {{{"type", "choice"}, {"instructions", "x"}, {"criteria", {"billing", {{"billing", "where"}}}}},
         "choice option 'billing' is listed twice"},
        {{{"type", "choice"}, {"instructions", "x"}, {"criteria", {"a", {{"b", 1}, {"c", 2}}}}},
         "choice criteria array entries must be an option name or a one-key object {option: description}"},
        {{{"type", "choice"}, {"instructions", "x"}, {"criteria", {"a", {{"b", 3}}}}},
         "option 'b' description must be text, an object, an array or null"},
        {{{"type", "choice"}, {"instructions", "x"}, {"criteria", {"a", "b\nc"}}},
         "labels must not contain control characters such as newline or tab"},
        {{{"type", "noul"}, {"instructions", "x"}, {"criteria", {{"maybe", "?"}}}},
         "noul criteria accepts only 'true' and 'false'"},
        {{{"type", "score"},
          {"instructions", "x"},
          {"criteria", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}}},
         "score question requires 2 to 10 criteria levels"},
        {{{"type", "score"}, {"instructions", "x"}, {"criteria", {"low", "  "}}},
         "score levels must be non-empty strings; they become the labels"},
        {{{"type", "score"}, {"instructions", "x"}, {"criteria", {"low", "low"}}}, "score levels must be distinct"},
    };
    // The parser puts the classifier's type and id before each message, so the table lists only
    // the part that varies.
    for (const auto& [question, message] : refusals)
        EXPECT_EQ(failure_of([&] {
                      nimbo::parse_systemone_question({{"question", question}}, "d");
                  }),
                  "systemone classifier 'd' " + message)
            << question.dump();
}

TEST(ClassifierEntries, LabelsDefaultsAndConceptsFollowTheirType) {
    const auto similar = nimbo::parse_classifier(
        {{"id", "s"},
         {"type", "semantic_similarity"},
         {"model", "e"},
         {"default_label", "shipping"},
         {"reference_phrases", {{"shipping", {"where is my parcel"}}, {"billing", {"refund"}}}}},
        false);
    // Labels come from the reference_phrases keys and appear in sorted order, because the entry is
    // plain json. The default label must be one of them.
    EXPECT_EQ(similar->labels(), (std::vector<std::string>{"billing", "shipping"}));
    EXPECT_EQ(similar->default_label(), "shipping");

    // A default label is compared without trimming, so " a" does not match "a". The other rows
    // mostly pair a type with a field that it requires or does not accept.
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"id", "c"}, {"type", "classifier"}, {"model", "m"}, {"labels", {"a"}}, {"default_label", " a"}},
         "classifier 'c' default_label is not declared in labels"},
        {{{"id", "c"}, {"type", "classifier"}, {"model", "m"}, {"default_label", "a"}},
         "classifier 'c' default_label requires labels"},
        {{{"id", "c"}, {"type", "zero_shot"}, {"model", "m"}, {"labels", json::array()}},
         "zero_shot classifier requires at least one label; the model has no label set of its own to fall back on"},
        {{{"id", "c"}, {"type", "zero_shot"}, {"model", "m"}, {"labels", {"a"}}, {"prompt", "p"}},
         "zero_shot classifier 'c' does not accept prompt; the backend builds the label block itself"},
        {{{"id", "c"}, {"type", "llm"}, {"model", "m"}, {"labels", {"a"}}}, "llm classifier requires prompt"},
        {{{"id", "c"}, {"type", "semantic_similarity"}, {"model", "m"}, {"reference_phrases", {{"a", json::array()}}}},
         "semantic_similarity classifier 'c' concept 'a' must have a non-empty array of reference phrases"},
        {{{"id", "c"}, {"type", "semantic_similarity"}, {"model", "m"}, {"labels", {"a"}}},
         "semantic_similarity classifier 'c' does not accept labels; concept names are the reference_phrases keys"},
        {{{"id", "c"}, {"type", "systemone"}, {"model", "m"}, {"labels", {"a"}}},
         "systemone classifier 'c' does not accept labels; its labels are the options of its question"},
        {{{"id", "c"}, {"type", "classifier"}, {"question", json::object()}},
         "classifier 'c' does not accept question; only the systemone type asks one"},
        {{{"id", "c"}, {"type", "Sentiment"}}, "unknown classifier type: Sentiment"},
    };
    for (const auto& [entry, message] : refusals)
        EXPECT_EQ(failure_of([&] { nimbo::parse_classifier(entry, false); }), message) << entry.dump();
    // A null list means no classifiers, while any other non-array value, such as an object, is an
    // error.
    EXPECT_TRUE(nimbo::parse_classifiers(nullptr, false).empty());
    EXPECT_EQ(failure_of([] { nimbo::parse_classifiers(json::object(), false); }),
              "routing.classifiers must be an array");
}

TEST(LlmClassifier, ScoresTheOneCandidateAUsableReplyNames) {
    std::string reply;
    std::string system_prompt;
    std::string user_message;
    ClassifierServices services;
    // Stores both prompts of the latest call and reads reply when called, so the checks on the
    // prompts must run before the next classify.
    services.chat = [&](const std::string&, const std::string& system, const std::string& user) {
        system_prompt = system;
        user_message = user;
        return reply;
    };
    const auto routed = classifier_of(
        {{"id", "__router"}, {"type", "llm"}, {"model", "m"}, {"prompt", "Pick."}, {"labels", {"small", "big"}}}, true);
    // The é takes two bytes in UTF-8, so the five characters of the text give chars 6.
    const RoutingFeatures features{.text = "héllo", .has_tools = true, .chars = 6, .metadata = {{"tier", "gold"}}};
    // A fence around the whole reply is removed before parsing, and blanks around the rationale
    // are trimmed.
    reply = "```json\n{\"model\": \"big\", \"rationale\": \"  long task \"}\n```";
    ClassifierResult result = routed->classify({features, services});
    EXPECT_EQ(result.scores, (std::map<std::string, double>{{"big", 1.0}}));
    EXPECT_EQ(result.rationale, "long task");
    // For the routed judge the message also carries has_images and has_tools; the plain classifier
    // below omits them. Keys are sorted and the é is sent unescaped.
    EXPECT_EQ(user_message,
              R"({"chars":6,"has_images":false,"has_tools":true,"metadata":{"tier":"gold"},"text":"héllo"})");
    EXPECT_EQ(system_prompt.substr(0, 7), "Pick.\n\n");
    EXPECT_NE(system_prompt.find("\"has_tools\": whether the API call"), std::string::npos);
    EXPECT_NE(system_prompt.find("choose exactly one of these models: small, big. Respond with ONLY"),
              std::string::npos);

    // An unusable reply is not a failure: the result stays ok but has no scores. The cases are
    // text after the closing fence, a model name in the wrong case, a blank rationale, an extra
    // key and plain prose.
    for (const std::string unusable :
         {"```json\n{\"model\": \"big\", \"rationale\": \"x\"}\n``` trailing", R"({"model": "Big", "rationale": "x"})",
          R"({"model": "big", "rationale": " "})", R"({"model": "big", "rationale": "x", "extra": 1})", "not json"}) {
        reply = unusable;
        result = routed->classify({features, services});
        EXPECT_TRUE(result.ok) << unusable;
        EXPECT_TRUE(result.scores.empty()) << unusable;
    }

    const auto plain = classifier_of(
        {{"id", "c"}, {"type", "llm"}, {"model", "m"}, {"prompt", "Pick."}, {"labels", json::array({"a"})}});
    // The reply is still "not json" from the loop, which for a plain classifier also gives an ok
    // result.
    EXPECT_EQ(plain->classify({features, services}).ok, true);
    EXPECT_EQ(user_message, R"({"chars":6,"metadata":{"tier":"gold"},"text":"héllo"})");
    const RoutingFeatures broken{.text = "\xff"};
    EXPECT_FALSE(plain->classify({broken, services}).ok);  // text that is not UTF-8 cannot be sent

    // A judge that cannot run says why, for the trace.
    services.chat = [](const std::string& model, const std::string&, const std::string&) -> std::string {
        throw std::runtime_error("Failed to load model '" + model + "'");
    };
    result = plain->classify({features, services});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Failed to load model 'm'");
}

TEST(SemanticSimilarityClassifier, ScoresTheBestCosinePerConceptAndEmbedsThePhrasesOnce) {
    // Atomic because several classifying threads may reach the embedding function at once.
    std::atomic<int> phrase_calls{0};
    ClassifierServices services;
    services.embeddings = [&](const std::string&, const std::string& text) -> std::vector<float> {
        if (text == "query") return {1, 0};
        ++phrase_calls;
        // The delay keeps the first embedding of the phrases running while the other threads
        // arrive, so a missing guard against duplicate work would raise the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (text == "near") return {1, 1};
        if (text == "away") return {-1, 0.5};
        return {0, 0};
    };
    const auto classifier = classifier_of({{"id", "s"},
                                           {"type", "semantic_similarity"},
                                           {"model", "e"},
                                           {"reference_phrases", {{"a", {"away", "near"}}, {"b", {"away"}}}}});
    std::vector<std::thread> threads;
    std::vector<ClassifierResult> results(4);
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector sized beforehand, so the results need no lock.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = classify(*classifier, services, "query"); });
    for (std::thread& thread : threads) thread.join();
    // Concept a has two phrases and b has one, so the shared embedding takes 3 calls, with "away"
    // embedded once for each concept. Embedding per classify call would take 12.
    EXPECT_EQ(phrase_calls, 3);
    for (const ClassifierResult& result : results) {
        ASSERT_TRUE(result.ok);
        // The query (1, 0) against near (1, 1) gives 1 / sqrt(2), about 0.707, while away (-1,
        // 0.5) gives about -0.894. Concept a takes the larger value; b has only the negative one,
        // which is raised to 0.
        EXPECT_NEAR(result.scores.at("a"), 1 / std::sqrt(2.0), 1e-6);
        EXPECT_EQ(result.scores.at("b"), 0.0);  // pointing away scores 0
    }
    // The phrase "zero" falls through to the all-zero vector, which has no direction and so no
    // defined cosine. The classifier reports failure instead of a score.
    const auto zero = classifier_of(
        {{"id", "z"}, {"type", "semantic_similarity"}, {"model", "e"}, {"reference_phrases", {{"a", {"zero"}}}}});
    EXPECT_FALSE(classify(*zero, services, "query").ok);

    services.embeddings = [](const std::string&, const std::string&) -> std::vector<float> {
        throw std::runtime_error("embedder is gone");
    };
    // A new classifier is used because the first one has already embedded its phrases. The thrown
    // text ends up as the error of the result.
    const auto fresh = classifier_of(
        {{"id", "f"}, {"type", "semantic_similarity"}, {"model", "e"}, {"reference_phrases", {{"a", {"x"}}}}});
    EXPECT_EQ(classify(*fresh, services, "query").error, "embedder is gone");
}

}  // namespace
