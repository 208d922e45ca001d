/*
 * Turns a request for an embedding, label scores, a SystemOne answer or a chat reply into JSON,
 * sends it through a bound Router call and reads the reply back into plain types.
 * make_classifier_services packs the calls and the load hook into one Bound, which the five
 * service closures copy and hand to the call_* helpers. Each helper runs the load hook before its
 * model call and throws when the reply reports an error or lacks the needed part. The remaining
 * functions keep failure reporting small: one bounds the error text, and LogThrottle decides which
 * warnings are written.
 */
#include "server/routing_policy/classifier_services.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "server/router/router.h"
#include "server/routing_policy/routing_services.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Scores = std::map<std::string, double>;

// Counts bytes, not characters, and includes the three dots added to a shortened text.
constexpr std::size_t kMaxErrorBytes = 256;

[[noreturn]] void not_configured(const std::string& call) {
    throw std::runtime_error("Router " + call + " call is not configured");
}

// Backends report trouble as an answer with an "error" member, not by throwing.
void check_error_object(const json& answer, const std::string& request_name) {
    // Presence of the member is what counts, whatever its value. A reply that is not an object
    // passes here and is left to the caller's own shape checks.
    if (!answer.is_object() || !answer.contains("error")) return;
    std::string message = request_name + " failed";
    const json& error = answer["error"];
    // The backend's own message is added only when it is a string inside an error object; other
    // shapes give just "<request> failed".
    if (error.is_object() && error.contains("message") && error["message"].is_string())
        message += ": " + error["message"].get<std::string>();
    throw std::runtime_error(message);
}

// Looks in three places in turn: the first choice's message.content, that choice's text, then a
// top-level content. A member of the wrong type, such as a null content, is passed over and the
// next place is tried. An empty string still counts as text, so nullopt means that no place held a
// string.
std::optional<std::string> text_content(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    if (const auto choices = answer.find("choices");
        choices != answer.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
        const json& first = choices->front();
        if (const auto message = first.find("message"); message != first.end() && message->is_object())
            if (const auto content = message->find("content"); content != message->end() && content->is_string())
                return content->get<std::string>();
        if (const auto text = first.find("text"); text != first.end() && text->is_string())
            return text->get<std::string>();
    }
    if (const auto content = answer.find("content"); content != answer.end() && content->is_string())
        return content->get<std::string>();
    return std::nullopt;
}

// Members that are not numbers are skipped, and booleans are not numbers to the JSON library:
// {"a": 0.7, "b": true, "c": "x"} gives only a.
Scores numeric_members(const json& object) {
    Scores scores;
    for (const auto& [key, value] : object.items())
        if (value.is_number()) scores[key] = value.get<double>();
    return scores;
}

bool is_label_score(const json& value) {
    return value.is_object() && value.contains("label") && value["label"].is_string() && value.contains("score") &&
           value["score"].is_number();
}

// Elements of another shape are skipped without an error, and a label that occurs twice keeps its
// last score.
Scores scores_from_array(const json& array) {
    Scores scores;
    for (const json& element : array)
        if (is_label_score(element)) scores[element["label"].get<std::string>()] = element["score"].get<double>();
    return scores;
}

// Tries the known layouts from the most specific to the loosest and returns the first that yields
// a score; layouts are not merged. An empty map means that nothing was found, and
// answer_label_scores turns that into an error.
Scores extract_label_scores(const json& value) {
    if (value.is_array()) return scores_from_array(value);
    if (!value.is_object()) return {};
    // The order of the keys is the order of preference. A member that is present but yields no
    // score does not end the search.
    for (const char* key : {"labels", "scores", "classification", "classifications"}) {
        const auto member = value.find(key);
        if (member == value.end()) continue;
        Scores scores;
        if (member->is_object()) scores = numeric_members(*member);
        if (member->is_array()) scores = scores_from_array(*member);
        if (!scores.empty()) return scores;
    }
    // Must come before the loose reading at the end: {"label": "billing", "score": 0.9} means
    // billing at 0.9, while numeric_members would make a label called "score" of it.
    if (is_label_score(value)) return {{value["label"].get<std::string>(), value["score"].get<double>()}};
    if (const auto data = value.find("data"); data != value.end() && data->is_array())
        if (Scores scores = scores_from_array(*data); !scores.empty()) return scores;
    // Last resort, for a plain map such as {"billing": 0.8, "shipping": 0.2}. Here a numeric
    // member of any name is taken for a label.
    return numeric_members(value);
}

// Unset differs from false: it means the reply has no boolean "truncated" member, so nothing is
// known about the input being cut.
std::optional<bool> truncation_report(const json& answer) {
    if (answer.is_object() && answer.contains("truncated") && answer["truncated"].is_boolean())
        return answer["truncated"].get<bool>();
    return std::nullopt;
}

// Prefers data[0].embedding to a top-level embedding and reads a single vector, since the request
// carries one text.
std::vector<float> embedding_vector(const json& answer) {
    check_error_object(answer, "embedding request");
    // Points into the answer instead of copying the array, so it is valid only as long as the
    // answer is.
    const json* vector = nullptr;
    if (answer.is_object()) {
        if (const auto data = answer.find("data"); data != answer.end() && data->is_array() && !data->empty() &&
                                                   data->front().is_object() && data->front().contains("embedding"))
            vector = &data->front()["embedding"];
        else if (answer.contains("embedding"))
            vector = &answer["embedding"];
    }
    if (!vector || !vector->is_array())
        throw std::runtime_error("embedding response did not contain an embedding array");
    std::vector<float> out;
    out.reserve(vector->size());
    for (const json& component : *vector) {
        if (!component.is_number()) throw std::runtime_error("embedding response contained a non-numeric value");
        out.push_back(component.get<float>());
    }
    // An empty array passes the loop above without an error, so it needs a check of its own.
    if (out.empty()) throw std::runtime_error("embedding response contained an empty embedding");
    return out;
}

// Without a model_type call the answer is false, which sends call_classify to the chat route and
// makes call_zero_shot and call_systemone refuse the model.
bool is_classification_model(const ClassifierRouterCalls& calls, const std::string& model) {
    return calls.model_type && calls.model_type(model) == ModelType::Classification;
}

// The prompt asks for a JSON map inside the reply text; answer_label_scores parses that text and
// accepts the map through its loosest layout.
json judge_request(const std::string& model, const std::string& text) {
    return {{"model", model},
            {"stream", false},
            {"temperature", 0.0},
            {"messages",
             {{{"role", "system"},
               {"content", "Classify the user input. Return only JSON mapping label names to numeric scores."}},
              {{"role", "user"}, {"content", text}}}}};
}

// Asks for a JSON object as the reply, yet call_chat returns the text unparsed, so reading it is
// up to the classifier. set_request_thinking gets the body last, when the model and
// enable_thinking are already in place.
json chat_request(const std::string& model, const std::string& system_prompt, const std::string& user_text) {
    json request = {
        {"model", model},
        {"stream", false},
        {"temperature", 0.0},
        {"max_tokens", 256},
        {"enable_thinking", false},
        {"response_format", {{"type", "json_object"}}},
        {"messages", {{{"role", "system"}, {"content", system_prompt}}, {{"role", "user"}, {"content", user_text}}}}};
    set_request_thinking(request);
    return request;
}

// Each member holds the shared calls and its own copy of the load hook.
struct Bound {
    std::shared_ptr<const ClassifierRouterCalls> calls;
    PolicyModelLoader ensure_loaded;

    // An empty hook is skipped, so services can be built without one. An exception from the hook
    // ends the call before a request is sent.
    void load(const std::string& model) const {
        if (ensure_loaded) ensure_loaded(model);
    }
};

// The check for a missing call comes first, so a model is not loaded for a request that cannot be
// sent.
std::vector<float> call_embeddings(const Bound& bound, const std::string& model, const std::string& text) {
    if (!bound.calls->embeddings) not_configured("embeddings");
    bound.load(model);
    return embedding_vector(bound.calls->embeddings({{"model", model}, {"input", text}}));
}

// The load comes first here, before the configuration check, because the model's type decides
// which Router call is needed.
ClassifierScores call_classify(const Bound& bound, const std::string& model, const std::string& text) {
    bound.load(model);
    const ClassifierRouterCalls& calls = *bound.calls;
    if (calls.classify && is_classification_model(calls, model)) {
        const json answer = calls.classify({{"model", model}, {"input", text}});
        return {answer_label_scores(answer), truncation_report(answer)};
    }
    // Without a classification model the model judges as an LLM.
    if (!calls.chat_completion) not_configured("chat_completion");
    // A chat reply is not asked about truncation, so the flag stays unset.
    return {answer_label_scores(calls.chat_completion(judge_request(model, text))), std::nullopt};
}

// The labels travel with the request, which only a classification model can score, so there is no
// chat fallback as in call_classify.
ClassifierScores call_zero_shot(const Bound& bound, const std::string& model, const std::string& text,
                                const std::vector<std::string>& labels) {
    const ClassifierRouterCalls& calls = *bound.calls;
    if (!calls.classify) not_configured("classify");
    bound.load(model);
    if (!is_classification_model(calls, model))
        throw std::runtime_error("zero-shot classifier model '" + model +
                                 "' is not a classification model; it cannot score a per-request label list");
    const json answer = calls.classify({{"model", model}, {"input", text}, {"labels", labels}});
    return {answer_label_scores(answer), truncation_report(answer)};
}

json call_systemone(const Bound& bound, const std::string& model, const std::string& state,
                    const ordered_json& question) {
    const ClassifierRouterCalls& calls = *bound.calls;
    if (!calls.systemone) not_configured("systemone");
    bound.load(model);
    if (!is_classification_model(calls, model))
        throw std::runtime_error("systemone classifier model '" + model +
                                 "' is not a classification model; it cannot answer a SystemOne question");
    // Ordered JSON keeps members as inserted, where plain json sorts them by key. The options
    // inside the question therefore reach the call in their configured order.
    ordered_json request = ordered_json::object();
    request["model"] = model;
    request["state"] = state;
    request["questions"] = ordered_json::object();
    // The name "question" is the key under which the answer is looked up below; the two must
    // change together.
    request["questions"]["question"] = question;
    const json answer = calls.systemone(request);
    check_error_object(answer, "systemone request");
    if (answer.is_object() && answer.contains("answers") && answer["answers"].is_object())
        if (const json& answers = answer["answers"]; answers.contains("question") && answers["question"].is_object())
            return answers["question"];
    throw std::runtime_error("systemone response has no answer to the question");
}

// Returns the text as it came, an empty string included; only a reply without any text content is
// an error.
std::string call_chat(const Bound& bound, const std::string& model, const std::string& system_prompt,
                      const std::string& user_text) {
    if (!bound.calls->chat_completion) not_configured("chat_completion");
    bound.load(model);
    const json answer = bound.calls->chat_completion(chat_request(model, system_prompt, user_text));
    check_error_object(answer, "chat completion request");
    std::optional<std::string> content = text_content(answer);
    if (!content) throw std::runtime_error("chat completion response did not contain text content");
    return std::move(*content);
}

// A first occurrence adds nothing; with a count of 5 and "failures" the result is " [5 failures]".
std::string count_suffix(uint64_t count, const char* unit) {
    return count == 1 ? std::string() : " [" + std::to_string(count) + " " + unit + "]";
}

std::string classifier_name(const std::string& type, const std::string& id, const std::string& model) {
    return "classifier '" + id + "' (" + type + ", model '" + model + "')";
}

}  // namespace

// Text content takes precedence: when the reply has some, it is parsed as JSON and the rest of the
// reply is not searched. A content of {"billing": 0.9} gives billing 0.9.
Scores answer_label_scores(const json& answer) {
    check_error_object(answer, "classifier request");
    Scores scores;
    if (const std::optional<std::string> content = text_content(answer)) {
        // With exceptions turned off, invalid JSON gives a discarded value that is neither array
        // nor object. It yields no scores and ends in the error below instead of a parse
        // exception.
        scores = extract_label_scores(json::parse(*content, nullptr, false));
        if (scores.empty()) throw std::runtime_error("classifier chat content did not contain label scores");
    } else {
        scores = extract_label_scores(answer);
        if (scores.empty()) throw std::runtime_error("classifier response did not contain label scores");
    }
    // One bad score rejects the whole answer. The finite test is needed because NaN compares false
    // with both bounds and would pass them. Scores need not add up to 1.
    for (const auto& [label, score] : scores)
        if (!std::isfinite(score) || score < 0.0 || score > 1.0)
            throw std::runtime_error("classifier score for label '" + label + "' must be in [0, 1]");
    return scores;
}

// The closures own what they use, so the services can be copied and kept after this function
// returns. All five members are set even when a Router call behind one is missing; that shows up
// as an exception when the service is called.
ClassifierServices make_classifier_services(ClassifierRouterCalls calls, PolicyModelLoader ensure_loaded) {
    const Bound bound{std::make_shared<const ClassifierRouterCalls>(std::move(calls)), std::move(ensure_loaded)};
    ClassifierServices services;
    services.embeddings = [bound](const std::string& model, const std::string& text) {
        return call_embeddings(bound, model, text);
    };
    services.classify = [bound](const std::string& model, const std::string& text) {
        return call_classify(bound, model, text);
    };
    services.zero_shot_classify = [bound](const std::string& model, const std::string& text,
                                          const std::vector<std::string>& labels) {
        return call_zero_shot(bound, model, text, labels);
    };
    services.systemone = [bound](const std::string& model, const std::string& state, const ordered_json& question) {
        return call_systemone(bound, model, state, question);
    };
    services.chat = [bound](const std::string& model, const std::string& system_prompt, const std::string& user_text) {
        return call_chat(bound, model, system_prompt, user_text);
    };
    return services;
}

ClassifierServices make_classifier_services(Router& router, PolicyModelLoader ensure_loaded, const CallRecord& call) {
    // Each policy call has a body of its own: it takes the request's cancellation, nothing of its body.
    ClassifierRouterCalls calls;
    // The lambdas capture the router and the record by reference and ask for a new inner call each
    // time they run, so one policy call does not reuse the record of another.
    calls.classify = [&router, &call](const json& request) { return router.classify(request, call.inner_call()); };
    calls.systemone = [&router, &call](const ordered_json& request) {
        // Going through the text form gives the plain json that the callback returns.
        return json::parse(router.systemone(request, call.inner_call()).dump());
    };
    calls.embeddings = [&router, &call](const json& request) { return router.embeddings(request, call.inner_call()); };
    calls.chat_completion = [&router, &call](const json& request) {
        CallRecord inner = call.inner_call();
        return router.chat_completion(request, inner);
    };
    calls.model_type = [&router](const std::string& model) { return router.get_model_type(model); };
    return make_classifier_services(std::move(calls), std::move(ensure_loaded));
}

// The steady clock does not jump when the system time is changed, so the interval between warnings
// holds.
LogThrottle::Verdict LogThrottle::should_log() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return should_log_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// With calls at seconds 100, 130 and 160, the first is logged with count 1, the second is held
// back because 30 is less than 60, and the third is logged with count 3. The count runs over the
// throttle's lifetime and is not reset by a warning.
LogThrottle::Verdict LogThrottle::should_log_at(int64_t now_s) {
    const uint64_t count = count_.fetch_add(1) + 1;
    // The first occurrence is let through by its count, not by time: last_logged_s_ starts at 0,
    // and a steady clock that itself reads less than 60 would otherwise suppress it.
    if (count != 1 && now_s - last_logged_s_.load(std::memory_order_relaxed) < 60) return {false, count};
    last_logged_s_.store(now_s, std::memory_order_relaxed);
    return {true, count};
}

ClassifierResult failed_classifier_result(const std::string& error) {
    ClassifierResult result;
    result.ok = false;
    if (error.size() <= kMaxErrorBytes) {
        result.error = error;
        return result;
    }
    // Starts at byte 253 and steps back while the byte at the cut is a UTF-8 continuation byte
    // (10xxxxxx). For a three-byte character at bytes 252 to 254 the cut moves to 252, the whole
    // character is dropped and the result is 255 bytes long.
    std::size_t cut = kMaxErrorBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    result.error = error.substr(0, cut) + "...";
    return result;
}

void log_classifier_failure(const std::string& type, const std::string& id, const std::string& model,
                            const std::string& error, LogThrottle& throttle) {
    // Asked before any text is built, and asked every time, so that suppressed failures still
    // raise the count shown in the next warning.
    const LogThrottle::Verdict verdict = throttle.should_log();
    if (!verdict.log) return;
    LOG_WARNING("Routing") << log::printable(classifier_name(type, id, model) + " failed: " + error +
                                             count_suffix(verdict.count, "failures"));
}

// Meant for a score that is used although the input was cut; the option named in the message is
// the one parse_classifier reads. A throttle shared with log_classifier_failure would mix both
// counts.
void log_truncated_score_used(const std::string& type, const std::string& id, const std::string& model,
                              LogThrottle& throttle) {
    const LogThrottle::Verdict verdict = throttle.should_log();
    if (!verdict.log) return;
    LOG_WARNING("Routing") << log::printable(classifier_name(type, id, model) +
                                             " scored an input the backend had cut to fit its token window; set "
                                             "on_truncation=fail to treat that as a failure" +
                                             count_suffix(verdict.count, "times"));
}

}  // namespace nimbo
