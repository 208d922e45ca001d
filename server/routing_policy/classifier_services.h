#pragma once
// The model calls of a routing policy's classifiers. Classifiers never reach
// backends themselves: ClassifierServices holds five calls (embeddings, label
// scores of a model's own labels, zero-shot scores, a SystemOne answer and a
// chat answer), each building an OpenAI-style request for one Router
// operation, checking the answer for an error object and reading what the
// classifier needs. Failures are runtime errors naming the request; those of
// the load hook and of the Router pass unchanged. Also here: the failed
// result of a classifier and the throttled warnings classifiers write.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/model_type.h"

namespace nimbo {

class Router;
struct CallRecord;

struct ClassifierScores {
    std::map<std::string, double> scores{};  // by label
    std::optional<bool> truncated{};         // the backend cut the input; unset when it did not say
};

struct ClassifierResult {
    std::map<std::string, double> scores{};  // a label without an entry reads 0 in a band
    bool ok = true;
    std::string rationale{};  // an LLM classifier's reason for its choice
    std::string error{};      // a failed result's text, at most 256 bytes
    std::optional<bool> truncated{};
};

// An empty member is "not configured".
struct ClassifierServices {
    std::function<std::vector<float>(const std::string& model, const std::string& text)> embeddings{};
    std::function<ClassifierScores(const std::string& model, const std::string& text)> classify{};
    std::function<ClassifierScores(const std::string& model, const std::string& text,
                                   const std::vector<std::string>& labels)>
        zero_shot_classify{};
    // The answer object for the question.
    std::function<nlohmann::json(const std::string& model, const std::string& state,
                                 const nlohmann::ordered_json& question)>
        systemone{};
    // The reply text.
    std::function<std::string(const std::string& model, const std::string& system_prompt, const std::string& user_text)>
        chat{};
};

// The Router operations the services call; a missing member makes the calls
// that need it throw "Router <name> call is not configured".
struct ClassifierRouterCalls {
    std::function<nlohmann::json(const nlohmann::json&)> classify{};
    std::function<nlohmann::json(const nlohmann::ordered_json&)> systemone{};
    std::function<nlohmann::json(const nlohmann::json&)> embeddings{};
    std::function<nlohmann::json(const nlohmann::json&)> chat_completion{};
    std::function<ModelType(const std::string&)> model_type{};
};

// Called with the model name before every model call; may be empty.
using PolicyModelLoader = std::function<void(const std::string& model)>;

ClassifierServices make_classifier_services(ClassifierRouterCalls calls, PolicyModelLoader ensure_loaded);
// The calls bound to the router, made for the request of `call` (its
// cancellation); both outlive the services.
ClassifierServices make_classifier_services(Router& router, PolicyModelLoader ensure_loaded, const CallRecord& call);

// Counts occurrences of one warning and lets the first, and then at most one
// a minute, be written.
class LogThrottle {
public:
    struct Verdict {
        bool log = false;
        uint64_t count = 0;  // occurrences so far, this one included
    };
    Verdict should_log();
    // The same at a given monotonic time in whole seconds.
    Verdict should_log_at(int64_t now_s);

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<int64_t> last_logged_s_{0};
};

// No scores, ok false, the text cut to at most 256 bytes (253 and "...")
// without splitting a UTF-8 character.
ClassifierResult failed_classifier_result(const std::string& error);

// "classifier '<id>' (<type>, model '<model>') failed: <error>" [" [N failures]"].
void log_classifier_failure(const std::string& type, const std::string& id, const std::string& model,
                            const std::string& error, LogThrottle& throttle);
// "... scored an input the backend had cut to fit its token window; ..." [" [N times]"].
void log_truncated_score_used(const std::string& type, const std::string& id, const std::string& model,
                              LogThrottle& throttle);

// The label scores of a classify or chat answer (exposed for tests): see the
// extraction rules in the source. Throws when none come out or one is outside [0, 1].
std::map<std::string, double> answer_label_scores(const nlohmann::json& answer);

}  // namespace nimbo
