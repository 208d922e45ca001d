/*
 * Turns the JSON configuration of classifiers into Classifier objects and refuses entries that
 * break the rules of their type. parse_classifiers walks the array, parse_classifier checks what
 * concerns every type, and build_classifier picks the branch for the type. A branch reads the
 * labels first, from the labels list, the question or the concept names, because a default label
 * must be one of them, and then constructs the object. A SystemOne question is also rebuilt as
 * ordered JSON, so that its options keep their configured order.
 */
#include "server/routing_policy/classifier_specs.h"

#include <algorithm>
#include <stdexcept>

#include "server/backends/decision_classification.h"

namespace nimbo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only these four characters count as blank; other Unicode spaces are text.
constexpr const char* kBlank = " \t\r\n";

// Configuration errors found here are std::invalid_argument, unlike the std::runtime_error of
// failed model calls. Being noreturn, it lets the checks below read as guards without a return
// after them.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

[[noreturn]] void question_error(const std::string& id, const std::string& detail) {
    refuse("systemone classifier '" + id + "' " + detail);
}

// Also true for an empty string, where there is no character to find.
bool is_blank(const std::string& text) { return text.find_first_not_of(kBlank) == std::string::npos; }

// Names that get a "not implemented yet" message instead of "unknown". build_classifier asks only
// after its own branches, so a name that gains a branch is no longer refused here.
bool is_reserved_type(const std::string& type) {
    static const std::vector<std::string> reserved = {"pii_detection",         "prompt_safety", "language_detection",
                                                      "domain_classification", "complexity",    "sentiment"};
    return std::find(reserved.begin(), reserved.end(), type) != reserved.end();
}

// Must agree with build_classifier: these are the types whose branches pass fail_on_truncation on.
// A new type that takes the flag has to be added in both places, or its on_truncation option is
// refused.
bool reads_token_window(const std::string& type) {
    return type == "zero_shot" || type == "classifier" || type == "systemone";
}

// Null is allowed and stands for an option without a description. Shared by choice options and
// noul criteria.
void check_option_description(const std::string& id, const std::string& name, const json& description) {
    if (description.is_boolean() || description.is_number() || description.is_binary())
        question_error(id, "option '" + name + "' description must be text, an object, an array or null");
}

// Adds the option to the criteria and to the labels in one step, so both hold the same names in
// the same order.
void add_choice_option(const std::string& id, const std::string& name, const json& description, ordered_json& criteria,
                       std::vector<std::string>& labels) {
    if (is_blank(name)) question_error(id, "choice options must not be empty");
    // Without this check a repeated name would overwrite its description in the criteria but
    // appear twice in the labels.
    if (std::find(labels.begin(), labels.end(), name) != labels.end())
        question_error(id, "choice option '" + name + "' is listed twice");
    check_option_description(id, name, description);
    // The trip through text turns plain json into ordered JSON. Keys inside an object description
    // were already sorted when the plain json was built, so only the order of the options
    // themselves is kept.
    criteria[name] = ordered_json::parse(description.dump());
    labels.push_back(name);
}

// Text must hold more than blanks; an object or array needs at least one member, whose content is
// not looked at. Null, numbers and booleans are refused.
bool instructions_acceptable(const json& instructions) {
    if (instructions.is_string()) return !is_blank(instructions.get<std::string>());
    return (instructions.is_object() || instructions.is_array()) && !instructions.empty();
}

// Accepts bare names and one-key objects side by side. ["billing", {"shipping": "where an order
// is"}] gives the labels billing and shipping and the criteria {"billing": null, "shipping":
// "where an order is"}.
void parse_choice(const std::string& id, const json& criteria, SystemOneQuestion& out) {
    // Tested apart from the general array check so that the message can explain the refusal: plain
    // json sorts object keys, and the order the options were written in would already be lost.
    if (criteria.is_object())
        question_error(id,
                       "choice criteria must be an array of option names and one-key {option: description} objects, "
                       "such as [\"billing\", {\"shipping\": \"where an order is\"}]; an object would reach the "
                       "model in alphabetical order");
    if (!criteria.is_array() || criteria.empty())
        question_error(id,
                       "choice question requires criteria: a non-empty array of option names and one-key {option: "
                       "description} objects");
    ordered_json normalized = ordered_json::object();
    for (const json& entry : criteria) {
        if (entry.is_string()) {
            add_choice_option(id, entry.get<std::string>(), nullptr, normalized, out.labels);
        } else if (entry.is_object() && entry.size() == 1) {
            // The size test above guarantees that begin() is the one member, its key the option
            // and its value the description.
            add_choice_option(id, entry.begin().key(), entry.begin().value(), normalized, out.labels);
        } else {
            question_error(id,
                           "choice criteria array entries must be an option name or a one-key object {option: "
                           "description}");
        }
    }
    // Counted after the loop, when each entry has been checked, so a faulty entry is reported
    // before a short list.
    if (out.labels.size() < 2)
        question_error(id, "choice question needs at least 2 options; one option always scores 1.0");
    out.question["criteria"] = std::move(normalized);
}

// The labels are fixed as true and false whatever the criteria say. Criteria are optional: null
// leaves the member out of the question, and an object may describe just one of the two answers.
void parse_noul(const std::string& id, const json& criteria, SystemOneQuestion& out) {
    out.labels = {"true", "false"};
    if (criteria.is_null()) return;
    if (!criteria.is_object()) question_error(id, "noul criteria must be an object");
    for (const auto& [key, description] : criteria.items()) {
        if (key != "true" && key != "false") question_error(id, "noul criteria accepts only 'true' and 'false'");
        check_option_description(id, key, description);
    }
    out.question["criteria"] = ordered_json::parse(criteria.dump());
}

// The level texts serve as both criteria and labels, in the order given. A missing criteria
// arrives as null and fails the array test.
void parse_score(const std::string& id, const json& criteria, SystemOneQuestion& out) {
    if (!criteria.is_array() || criteria.size() < 2 || criteria.size() > 10)
        question_error(id, "score question requires 2 to 10 criteria levels");
    for (const json& level : criteria) {
        if (!level.is_string() || is_blank(level.get<std::string>()))
            question_error(id, "score levels must be non-empty strings; they become the labels");
        const std::string name = level.get<std::string>();
        // Labels identify scores, so two equal levels could not be told apart in the result map.
        if (std::find(out.labels.begin(), out.labels.end(), name) != out.labels.end())
            question_error(id, "score levels must be distinct");
        out.labels.push_back(name);
    }
    out.question["criteria"] = ordered_json::parse(criteria.dump());
}

// Takes the labels by value so that callers can move them in. The default label must be checked
// before that move, because parse_default_label still needs the list.
ClassifierFields read_fields(const json& entry, const std::string& id, const std::string& type,
                             std::vector<std::string> labels, std::optional<std::string> default_label) {
    return ClassifierFields{.id = id,
                            .type = type,
                            .model = entry.value("model", std::string()),
                            .on_error = entry.value("on_error", std::string("match_false")) == "match_true"
                                            ? OnError::MatchTrue
                                            : OnError::MatchFalse,
                            .labels = std::move(labels),
                            .default_label = std::move(default_label)};
}

// Tests for presence, so a member set to null is refused too. The first key found in the order of
// the list is the one reported.
void refuse_members(const json& entry, const std::string& prefix, const std::vector<const char*>& keys,
                    const std::string& reason) {
    for (const char* key : keys)
        if (entry.contains(key)) refuse(prefix + " does not accept " + key + reason);
}

// How an entry's classifier is built.
struct ClassifierReading {
    bool fail_on_truncation = false;  // "on_truncation": "fail"
    bool from_router = false;         // the router shorthand made it
};

// The type name selects the branch, and each branch refuses the members that make no sense for its
// type before it reads the rest. A type without a branch ends in one of the two refusals at the
// bottom, so no null pointer is returned.
std::shared_ptr<const Classifier> build_classifier(const json& entry, const std::string& id, const std::string& type,
                                                   const ClassifierReading& reading) {
    // Binds by position, not by name: swapping the two members of ClassifierReading would swap the
    // flags without a compile error.
    const auto [fail_on_truncation, from_router] = reading;
    if (type == "classifier") {
        std::vector<std::string> labels = parse_classifier_labels(entry, id);
        // Runs before the labels are moved into the fields, as in the other branches.
        auto default_label = parse_default_label(entry, labels, id);
        return std::make_shared<ModelClassifier>(read_fields(entry, id, type, std::move(labels), default_label),
                                                 fail_on_truncation);
    }
    if (type == "zero_shot") {
        const std::string prefix = "zero_shot classifier '" + id + "'";
        if (entry.contains("prompt"))
            refuse(prefix + " does not accept prompt; the backend builds the label block itself");
        if (entry.contains("reference_phrases")) refuse(prefix + " does not accept reference_phrases");
        std::vector<std::string> labels = parse_classifier_labels(entry, id);
        auto default_label = parse_default_label(entry, labels, id);
        return std::make_shared<ZeroShotClassifier>(read_fields(entry, id, type, std::move(labels), default_label),
                                                    fail_on_truncation);
    }
    if (type == "systemone") {
        // The labels come from the question's options, so a separate list could contradict them.
        refuse_members(entry, "systemone classifier '" + id + "'", {"prompt", "labels", "reference_phrases"},
                       "; its labels are the options of its question");
        SystemOneQuestion question = parse_systemone_question(entry, id);
        auto default_label = parse_default_label(entry, question.labels, id);
        // Labels and question are moved from different members of the same object, so the order in
        // which the arguments are evaluated does not matter.
        return std::make_shared<SystemOneClassifier>(
            read_fields(entry, id, type, std::move(question.labels), default_label), std::move(question.question),
            fail_on_truncation);
    }
    if (type == "semantic_similarity") {
        if (entry.contains("labels"))
            refuse("semantic_similarity classifier '" + id +
                   "' does not accept labels; concept names are the reference_phrases keys");
        // The concept names become the labels. They are copied before the phrases are moved into
        // the classifier, and both lists keep the same order, so entry i of one belongs to entry i
        // of the other.
        std::vector<ConceptPhrases> phrases = parse_reference_phrases(entry, id);
        std::vector<std::string> labels;
        for (const ConceptPhrases& set : phrases) labels.push_back(set.name);
        auto default_label = parse_default_label(entry, labels, id);
        return std::make_shared<SemanticSimilarityClassifier>(
            read_fields(entry, id, type, std::move(labels), default_label), std::move(phrases));
    }
    if (type == "llm") {
        std::vector<std::string> labels = parse_classifier_labels(entry, id);
        auto default_label = parse_default_label(entry, labels, id);
        // The prompt is optional and empty when absent. This is the one branch that passes
        // from_router on.
        return std::make_shared<LlmClassifier>(read_fields(entry, id, type, std::move(labels), default_label),
                                               entry.value("prompt", std::string()), from_router);
    }
    if (is_reserved_type(type)) refuse("classifier type not implemented yet: " + type);
    refuse("unknown classifier type: " + type);
}

}  // namespace

// A null value gives an empty map, while any other value that is not an array is refused. The
// first faulty entry ends the parse with an exception, so a partly filled map is not returned.
ClassifierMap parse_classifiers(const json& entries, bool from_router) {
    ClassifierMap classifiers;
    if (entries.is_null()) return classifiers;
    if (!entries.is_array()) refuse("routing.classifiers must be an array");
    for (const json& entry : entries) {
        std::shared_ptr<const Classifier> classifier = parse_classifier(entry, from_router);
        // A copy, because the pointer is moved in the next statement while the id is still needed
        // as the key and for the error message.
        const std::string id = classifier->id();
        // emplace does not replace an existing entry; a false second therefore means that the id
        // was already taken.
        if (!classifiers.emplace(id, std::move(classifier)).second) refuse("duplicate classifier id: " + id);
    }
    return classifiers;
}

// Checks id and type first, since the later messages name them. The remaining checks run before
// the type is known to exist.
std::shared_ptr<const Classifier> parse_classifier(const json& entry, bool from_router) {
    if (!entry.is_object()) refuse("classifier entry must be an object");
    // The fallback applies when the key is absent, and the empty string is then refused below. A
    // value that is not a string makes the JSON library throw its own type error.
    const std::string id = entry.value("id", std::string());
    const std::string type = entry.value("type", std::string());
    if (id.empty()) refuse("classifier is missing id");
    if (type.empty()) refuse("classifier '" + id + "' is missing type");
    if (type != "systemone" && entry.contains("question"))
        refuse("classifier '" + id + "' does not accept question; only the systemone type asks one");
    // An unknown type that sets on_truncation is stopped here, and so gets this message and not
    // the one about its type.
    if (entry.contains("on_truncation") && !reads_token_window(type))
        refuse("classifier '" + id + "' of type '" + type +
               "' does not accept on_truncation; only the model-backed types ('classifier', 'zero_shot' and "
               "'systemone') read a token window they can overflow");
    // An absent option means "score": a cut input is still scored. Types that refuse the option
    // also pass through here with the default.
    const std::string on_truncation = entry.value("on_truncation", std::string("score"));
    if (on_truncation != "fail" && on_truncation != "score")
        refuse("on_truncation must be score or fail, got '" + on_truncation + "'");
    return build_classifier(entry, id, type,
                            {.fail_on_truncation = on_truncation == "fail", .from_router = from_router});
}

// A missing list is not an error at this point and gives an empty vector; a default_label is then
// refused by parse_default_label.
std::vector<std::string> parse_classifier_labels(const json& entry, const std::string& id) {
    std::vector<std::string> labels;
    if (!entry.contains("labels")) return labels;
    const json& list = entry["labels"];
    if (!list.is_array()) refuse("classifier '" + id + "' labels must be an array");
    for (const json& label : list) {
        // The type test must come first, because get_ref throws when the value is not a string.
        if (!label.is_string() || label.get_ref<const std::string&>().empty())
            refuse("classifier '" + id + "' labels must be non-empty strings");
        labels.push_back(label.get<std::string>());
    }
    // validate_labels returns the text of a fault, or an empty string when it has none to report.
    // The text follows the classifier's name in the message.
    if (const std::string fault = backends::validate_labels(labels); !fault.empty())
        refuse("classifier '" + id + "' " + fault);
    return labels;
}

// An absent member gives nullopt, but one that is present must name a declared label exactly: with
// the labels billing and shipping, "Billing" is refused.
std::optional<std::string> parse_default_label(const json& entry, const std::vector<std::string>& labels,
                                               const std::string& id) {
    if (!entry.contains("default_label")) return std::nullopt;
    const json& value = entry["default_label"];
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
        refuse("classifier '" + id + "' default_label must be a non-empty string");
    // The search below would also fail on an empty list; testing it here gives the message that
    // names the real cause.
    if (labels.empty()) refuse("classifier '" + id + "' default_label requires labels");
    const std::string label = value.get<std::string>();
    if (std::find(labels.begin(), labels.end(), label) == labels.end())
        refuse("classifier '" + id + "' default_label is not declared in labels");
    return label;
}

// Each member is one concept: {"refund": ["money back", "return my payment"]} gives one entry
// named refund with two phrases.
std::vector<ConceptPhrases> parse_reference_phrases(const json& entry, const std::string& id) {
    const std::string prefix = "semantic_similarity classifier '" + id + "'";
    if (!entry.contains("reference_phrases")) refuse(prefix + " requires reference_phrases");
    const json& phrases = entry["reference_phrases"];
    if (!phrases.is_object() || phrases.empty())
        refuse(prefix + " reference_phrases must be a non-empty object mapping concept -> phrases");
    std::vector<ConceptPhrases> concepts;
    // Plain json iterates in key order, so the concepts come out sorted by name and not as
    // written. Object keys are unique, so no check for repeated names is needed.
    for (const auto& [name, list] : phrases.items()) {
        if (name.empty()) refuse(prefix + " has an empty concept name");
        const std::string concept_prefix = prefix + " concept '" + name + "'";
        if (!list.is_array() || list.empty())
            refuse(concept_prefix + " must have a non-empty array of reference phrases");
        ConceptPhrases parsed{.name = name};
        // Phrases keep their order, and a repeated phrase is kept as well.
        for (const json& phrase : list) {
            if (!phrase.is_string() || phrase.get_ref<const std::string&>().empty())
                refuse(concept_prefix + " reference phrases must be non-empty strings");
            parsed.phrases.push_back(phrase.get<std::string>());
        }
        concepts.push_back(std::move(parsed));
    }
    return concepts;
}

// Checks the shape of the question, then fills the output in the order type, instructions,
// criteria. The helper for the type adds the labels and, where there are any, the criteria.
SystemOneQuestion parse_systemone_question(const json& entry, const std::string& id) {
    if (!entry.contains("question") || !entry["question"].is_object()) question_error(id, "requires a question object");
    const json& question = entry["question"];
    // Criteria are optional for noul, so without this check a misspelled key there would be
    // dropped without notice.
    for (const auto& [key, value] : question.items())
        if (key != "type" && key != "instructions" && key != "criteria")
            question_error(id, "question has unknown key '" + key + "'");
    // The presence test has to come first: operator[] on a const json must not be used with a
    // missing key.
    if (!question.contains("instructions") || !instructions_acceptable(question["instructions"]))
        question_error(id, "question instructions must be non-blank text, or a non-empty object or array");
    const std::string type = question.value("type", std::string());
    // Null stands for absent criteria. parse_noul accepts it, while parse_choice and parse_score
    // refuse it.
    const json criteria = question.value("criteria", json(nullptr));
    SystemOneQuestion out;
    out.question = ordered_json::object();
    out.question["type"] = type;
    out.question["instructions"] = ordered_json::parse(question["instructions"].dump());
    if (type == "choice") {
        parse_choice(id, criteria, out);
    } else if (type == "noul") {
        parse_noul(id, criteria, out);
    } else if (type == "score") {
        parse_score(id, criteria, out);
    } else {
        // Also reached when the type is missing, since it then reads as an empty string.
        question_error(id, "question type must be one of: choice, noul, score");
    }
    // Applies the same label rules as a plain labels list, once the helper has filled in the
    // labels of the question.
    if (const std::string fault = backends::validate_labels(out.labels); !fault.empty()) question_error(id, fault);
    return out;
}

}  // namespace nimbo
