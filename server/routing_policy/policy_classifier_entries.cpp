// The parse stage of a policy's classifier entries: keys, id, type, on_error,
// on_truncation and the model against the caller's facts. The type-specific
// rules follow when parse_classifiers builds the classifiers.

#include "server/routing_policy/policy_document_checks.h"
#include "server/routing_policy/route_policy.h"

namespace nimbo {

namespace {

using nlohmann::json;
using namespace policy_document;

// One set serves all types, so a member that suits only another type gets through this stage,
// while a misspelt one is refused.
const std::set<std::string>& classifier_entry_keys() {
    static const std::set<std::string> keys = {
        "id",       "type",     "model",        "prompt", "labels", "default_label", "reference_phrases",
        "question", "on_error", "on_truncation"};
    return keys;
}

// Decides where on_truncation is accepted. Any other type gives false, an unknown one included, so
// an unknown type that carries on_truncation is refused for that member here.
bool reads_token_window(const std::string& type) {
    return type == "classifier" || type == "zero_shot" || type == "systemone";
}

// An absent on_error passes. A present one must be a non-empty string before its value is
// compared, so "" and null are refused as malformed rather than taken as absent.
void check_on_error(const json& entry, const std::string& path) {
    if (!entry.contains("on_error")) return;
    const std::string value = read_optional_string(entry, "on_error", path);
    if (value != "match_true" && value != "match_false") refuse(path + ".on_error must be match_true or match_false");
}

// The type is tested before the value, so a bad value on a type without a token window is reported
// as a misplaced member.
void check_on_truncation(const json& entry, const std::string& type, const std::string& path) {
    if (!entry.contains("on_truncation")) return;
    if (!reads_token_window(type))
        refuse(path +
               ".on_truncation is accepted on the model-backed types ('classifier', 'zero_shot' and 'systemone'), "
               "not '" +
               type + "', which reads no token window it can overflow");
    const std::string value = read_optional_string(entry, "on_truncation", path);
    if (value != "score" && value != "fail") refuse(path + ".on_truncation must be score or fail");
}

// Step 3 of the model checks: the model's kind against the entry's type.
void check_model_kind(const json& entry, const std::string& type, ModelType kind, const std::string& model,
                      const std::string& path) {
    const std::string kind_name = model_type_to_string(kind);
    const std::string quoted = path + ".model '" + model + "'";
    // Each branch lists the kinds its type accepts: a "classifier" takes an Llm or a
    // Classification model but not an Embedding one. A type without a branch passes with any kind.
    if (type == "classifier") {
        if (kind != ModelType::Llm && kind != ModelType::Classification)
            refuse(quoted + " has type '" + kind_name +
                   "', which cannot serve as a classifier (needs an LLM or classification model)");
        // The type alone lets a "classifier" carry on_truncation, so this pair can be refused only
        // once the model's kind is known; without the model_type hook it is not checked.
        if (kind == ModelType::Llm && entry.contains("on_truncation"))
            refuse(path + ".on_truncation needs a classification model; '" + model +
                   "' is an LLM, and a chat model reports no truncation");
    } else if (type == "zero_shot" || type == "systemone") {
        if (kind != ModelType::Classification)
            refuse(quoted + " has type '" + kind_name + "', which cannot serve " + type +
                   " (needs a classification model)");
    } else if (type == "semantic_similarity") {
        if (kind != ModelType::Embedding)
            refuse(quoted + " has type '" + kind_name +
                   "', which cannot serve semantic_similarity (needs an embedding model)");
    }
}

// Each fact comes from a hook the caller may leave unset, and an unset hook skips its check. The
// hooks are asked about the resolved name, while the messages quote the name as written in the
// policy.
void check_model_facts(const json& entry, const std::string& type, const std::string& resolved,
                       const std::string& model, const RoutePolicyHooks& hooks, const std::string& path) {
    const std::string quoted = path + ".model '" + model + "'";
    if (hooks.model_type) {
        const std::optional<ModelType> kind = hooks.model_type(resolved);
        // A hook that is set but gives no kind is a refusal, unlike an unset hook, because the
        // entry's type could not be checked against anything.
        if (!kind) refuse(quoted + " has an unresolvable type; cannot validate it as a '" + type + "'");
        check_model_kind(entry, type, *kind, model, path);
    }
    // This check works both ways: zero_shot needs a zero-shot model and classifier needs one that
    // is not. For other types the answer is ignored.
    if (hooks.is_zero_shot_model) {
        const bool zero_shot = hooks.is_zero_shot_model(resolved);
        if (type == "zero_shot" && !zero_shot)
            refuse(quoted +
                   " is not a zero-shot model (needs the 'zero-shot' label); a fixed-label classifier refuses "
                   "per-request labels, so use type 'classifier'");
        if (type == "classifier" && zero_shot)
            refuse(quoted + " is a zero-shot model, which needs its labels with every request; use type 'zero_shot'");
    }
    if (type == "systemone" && hooks.is_systemone_model && !hooks.is_systemone_model(resolved))
        refuse(quoted +
               " is not a SystemOne decision model (needs the 'systemone' label on a backend that answers "
               "/v1/systemone, such as llamacpp)");
    // Loading comes last, so a model of the wrong kind is refused for its kind and not for a load
    // problem. An empty string from the hook means there is no problem.
    if (hooks.load_problem)
        if (const std::string problem = hooks.load_problem(resolved); !problem.empty())
            refuse(quoted + " cannot be loaded: " + problem);
}

// The model checks; gives the resolved name.
std::string check_model(const json& entry, const std::string& type, const std::set<std::string>& components,
                        const RoutePolicyHooks& hooks, const std::string& path) {
    // The entry must contain "model", since at() throws its own exception for a missing key;
    // parse_classifier_entries tests for it before calling.
    const std::string model_path = path + ".model";
    if (!is_non_empty_string(entry.at("model"))) refuse(model_path + " must be a non-empty string");
    const std::string model = entry.at("model").get<std::string>();
    // The name is resolved before the declaration check because the set of components is searched
    // by resolved name.
    const std::string resolved = resolve_component(model, hooks, model_path);
    check_declared_component(resolved, model, components, hooks, model_path);
    check_model_facts(entry, type, resolved, model, hooks, path);
    return resolved;
}

}  // namespace

// Gives an array with one element per entry, in the same order, or an empty array when the section
// is absent. An entry whose model "x" resolves to "y" comes back with "y" and is otherwise
// unchanged. The first fault throws, so no partial list is returned.
json parse_classifier_entries(const json& routing, const std::set<std::string>& components,
                              const RoutePolicyHooks& hooks) {
    json normalized = json::array();
    const auto list = routing.find("classifiers");
    if (list == routing.end()) return normalized;
    if (!list->is_array()) refuse("routing.classifiers must be an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        const std::string path = indexed_path("routing.classifiers", i);
        // This runs first because it also refuses an entry that is not an object, which the member
        // lookups below rely on.
        check_known_keys(entry, classifier_entry_keys(), path);
        require_string(entry, "id", path);
        const std::string type = require_string(entry, "type", path);
        check_on_error(entry, path);
        check_on_truncation(entry, type, path);
        // The caller's document stays as written; the resolved name goes into a copy, which
        // carries the other members on to the later stage.
        json copy = entry;
        // An entry without a model passes here, with none of the model checks run.
        if (entry.contains("model")) copy["model"] = check_model(entry, type, components, hooks, path);
        normalized.push_back(std::move(copy));
    }
    return normalized;
}

}  // namespace nimbo
