#pragma once
// The classifiers of a routing policy. Each scores the latest user text of a
// request against its labels (0 to 1 per label) through one model call of the
// policy's ClassifierServices:
//   ModelClassifier ("classifier")   a classification model's own label set;
//   ZeroShotClassifier ("zero_shot") the policy's labels, sent with each request;
//   SystemOneClassifier ("systemone") a decision model's answer to one question;
//   LlmClassifier ("llm")            a chat model's choice of one label (1.0);
//   SemanticSimilarityClassifier     the best cosine similarity of the text to
//     ("semantic_similarity")         each concept's reference phrases.
// Classifiers are built when a policy is parsed, immutable apart from their
// log throttles and the reference-embedding cache, and shared by every request
// routed with the policy. A failure becomes a failed result; only
// RouterResidencyConflictException passes through.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/routing_policy/classifier_services.h"

namespace nimbo {

struct RoutingFeatures;

enum class OnError : int { MatchTrue = 0, MatchFalse = 1 };

// What classify is given; the caller owns both for the call.
struct ClassifierInput {
    const RoutingFeatures& features;
    const ClassifierServices& services;
};

// The members every classifier has.
struct ClassifierFields {
    std::string id{};
    std::string type{};  // as written; used in log lines
    std::string model{};
    OnError on_error = OnError::MatchFalse;
    std::vector<std::string> labels{};
    std::optional<std::string> default_label{};
};

class Classifier {
public:
    explicit Classifier(ClassifierFields fields) : fields_(std::move(fields)) {}
    virtual ~Classifier() = default;
    Classifier(const Classifier&) = delete;
    Classifier& operator=(const Classifier&) = delete;

    virtual ClassifierResult classify(const ClassifierInput& input) const = 0;

    const std::string& id() const { return fields_.id; }
    const std::string& type() const { return fields_.type; }
    const std::string& model() const { return fields_.model; }
    OnError on_error() const { return fields_.on_error; }
    const std::vector<std::string>& labels() const { return fields_.labels; }
    const std::optional<std::string>& default_label() const { return fields_.default_label; }

private:
    const ClassifierFields fields_;
};

// The three classifiers whose backend scores labels and may report that it
// cut the input: not configured, failures, label-set check and truncation
// policy are handled here; subclasses make the service call.
class ModelBackedClassifier : public Classifier {
public:
    ClassifierResult classify(const ClassifierInput& input) const final;

protected:
    ModelBackedClassifier(ClassifierFields fields, bool fail_on_truncation)
        : Classifier(std::move(fields)), fail_on_truncation_(fail_on_truncation) {}

    virtual bool configured(const ClassifierServices& services) const = 0;
    virtual const char* not_configured_text() const = 0;
    // Empty: no label-set check.
    virtual const char* mismatch_text() const { return ""; }
    // An ok result with the scores and the backend's truncation report; throws on failure.
    virtual ClassifierResult score(const ClassifierInput& input) const = 0;

private:
    ClassifierResult apply_truncation_policy(ClassifierResult result) const;

    const bool fail_on_truncation_;
    mutable LogThrottle failures_;
    mutable LogThrottle truncations_;
};

class ModelClassifier final : public ModelBackedClassifier {
public:
    // Throws std::invalid_argument "classifier requires model".
    ModelClassifier(ClassifierFields fields, bool fail_on_truncation);

private:
    bool configured(const ClassifierServices& services) const override { return bool(services.classify); }
    const char* not_configured_text() const override { return "no classification service is configured"; }
    ClassifierResult score(const ClassifierInput& input) const override;
};

class ZeroShotClassifier final : public ModelBackedClassifier {
public:
    // Throws std::invalid_argument for an empty model or no labels.
    ZeroShotClassifier(ClassifierFields fields, bool fail_on_truncation);

private:
    bool configured(const ClassifierServices& services) const override { return bool(services.zero_shot_classify); }
    const char* not_configured_text() const override { return "no zero-shot classification service is configured"; }
    const char* mismatch_text() const override {
        return "the backend scored a different label set than the request sent, so it ignored the per-request labels";
    }
    ClassifierResult score(const ClassifierInput& input) const override;
};

class SystemOneClassifier final : public ModelBackedClassifier {
public:
    // `question`: the normalized question, sent with every request. Throws
    // std::invalid_argument "systemone classifier requires model".
    SystemOneClassifier(ClassifierFields fields, nlohmann::ordered_json question, bool fail_on_truncation);

private:
    bool configured(const ClassifierServices& services) const override { return bool(services.systemone); }
    const char* not_configured_text() const override { return "no SystemOne service is configured"; }
    const char* mismatch_text() const override {
        return "the answer covers a different option set than the question asked";
    }
    ClassifierResult score(const ClassifierInput& input) const override;

    const nlohmann::ordered_json question_;
};

// The scores of a SystemOne answer: "noul" gives true p and false 1 - p;
// "choice" the probabilities by option; "score" the probabilities of the level
// indexes ("0", "1" ...) under the labels. Throws for an answer of another shape.
std::map<std::string, double> systemone_answer_scores(const nlohmann::json& answer, const std::string& question_type,
                                                      const std::vector<std::string>& labels);

class LlmClassifier final : public Classifier {
public:
    // `from_router`: the policy's router shorthand made it, so it also tells the
    // model whether the request has tools and images. Throws
    // std::invalid_argument for an empty model, prompt or label list.
    LlmClassifier(ClassifierFields fields, std::string prompt, bool from_router);
    ClassifierResult classify(const ClassifierInput& input) const override;

    // The compact JSON the model reads: {"chars", "has_images"?, "has_tools"?, "metadata", "text"}.
    std::string user_message(const RoutingFeatures& features) const;
    std::string system_prompt() const;

private:
    const std::string prompt_;
    const bool from_router_;
};

// The reply as JSON (a reply in a code fence unwrapped); null when it is not.
nlohmann::json parse_llm_answer(const std::string& reply);

struct ConceptPhrases {
    std::string name{};
    std::vector<std::string> phrases{};
};

class SemanticSimilarityClassifier final : public Classifier {
public:
    // Throws std::invalid_argument for an empty model or no concepts.
    SemanticSimilarityClassifier(ClassifierFields fields, std::vector<ConceptPhrases> reference_phrases);
    ClassifierResult classify(const ClassifierInput& input) const override;

private:
    using Vectors = std::vector<std::vector<std::vector<float>>>;  // concept, phrase, component
    // The phrases' embeddings, asked for once; a failure stores nothing.
    const Vectors& reference_embeddings(const ClassifierServices& services) const;

    const std::vector<ConceptPhrases> reference_phrases_;
    mutable std::mutex cache_mutex_;
    mutable bool cache_ready_ = false;  // guarded by cache_mutex_; never false again once true
    mutable Vectors cache_;             // guarded by cache_mutex_ until cache_ready_
};

}  // namespace nimbo
