#pragma once
// Builds the classifiers of a policy from its "routing.classifiers" entries,
// after the document parse checked their keys and models: the type-specific
// rules (labels, default label, prompt, reference phrases, the SystemOne
// question), then one immutable classifier per entry, keyed by id. Refusals
// are std::invalid_argument naming the classifier by id once it is known.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/routing_policy/classifiers.h"
#include "server/routing_policy/route_policy.h"

namespace nimbo {

// null gives no classifiers; `from_router`: the router shorthand made them.
ClassifierMap parse_classifiers(const nlohmann::json& entries, bool from_router);
std::shared_ptr<const Classifier> parse_classifier(const nlohmann::json& entry, bool from_router);

// "labels" unchanged (empty when absent), checked by validate_labels.
std::vector<std::string> parse_classifier_labels(const nlohmann::json& entry, const std::string& id);
std::optional<std::string> parse_default_label(const nlohmann::json& entry, const std::vector<std::string>& labels,
                                               const std::string& id);
// The concepts in ascending key order.
std::vector<ConceptPhrases> parse_reference_phrases(const nlohmann::json& entry, const std::string& id);

struct SystemOneQuestion {
    std::vector<std::string> labels{};
    nlohmann::ordered_json question{};  // {"type", "instructions", "criteria"?} as sent to the model
};
SystemOneQuestion parse_systemone_question(const nlohmann::json& entry, const std::string& id);

}  // namespace nimbo
