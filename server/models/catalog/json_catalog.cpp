/*
 * Turns JSON rows into model records and offers a whole JSON document of such rows as a catalog.
 * Enumeration takes the rows from a held document or reads them anew through a locator, then
 * passes each through parse_registry_row. That function checks the field types, fills a ModelInfo
 * with the small parse helpers, and calls the optional hooks in a fixed order, since later steps
 * build on labels, sources and components set earlier. A row ends as a record, a logged refusal or
 * an exception, and enumeration turns the exception into a skipped row. The remaining helpers
 * derive labels and recipe options from a row and find the row behind a model name.
 */
#include "server/models/catalog/json_catalog.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "server/model_registry/model_registry.h"
#include "server/models/store/name_index.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/json/json_type.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

// The keys parsing consumes itself; every other key lands in `extra`.
const std::set<std::string>& consumed_keys() {
    static const std::set<std::string> keys = {"checkpoint",     "checkpoints",    "components", "mmproj",
                                               "recipe",         "suggested",      "source",     "registry_source",
                                               "size",           "cloud_provider", "labels",     "image_defaults",
                                               "audio_defaults", "recipe_options"};
    return keys;
}

// Sections whose members are defaults of the recipe options, in this order.
constexpr const char* kDefaultSections[] = {"audio_defaults", "image_defaults"};

// The value of a key that is neither missing nor null.
const json* present(const json& row, const char* key) {
    const auto it = row.find(key);
    return it == row.end() || it->is_null() ? nullptr : &*it;
}

std::string string_or_empty(const json& row, const char* key) {
    const json* value = present(row, key);
    return value ? value->get<std::string>() : std::string();
}

// Numbers only: the library would also read a boolean as a number.
double number_or_zero(const json& row, const char* key) {
    const json* value = present(row, key);
    if (!value) return 0;
    if (!value->is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + value->type_name(), value);
    return value->get<double>();
}

// A key the parser reads and the type it reads it as.
struct FieldType {
    // The check is a plain function pointer, which lets the table be constexpr and lets
    // row_field_problem recognise a field's kind by comparing `fits` with is_texts or
    // is_role_texts.
    const char* key;
    const char* must_be;
    bool (*fits)(const json&);
};

bool is_text(const json& value) { return value.is_string(); }
bool is_flag(const json& value) { return value.is_boolean(); }
bool is_number(const json& value) { return value.is_number(); }
bool is_texts(const json& value) { return value.is_array() && std::all_of(value.begin(), value.end(), is_text); }
// An empty object passes, as does an empty array in is_texts: only a present element of the wrong
// type fails.
bool is_role_texts(const json& value) {
    if (!value.is_object()) return false;
    for (const auto& [role, checkpoint] : value.items())
        if (!checkpoint.is_string()) return false;
    return true;
}

// Table order decides which fault is reported when a row has several: with a numeric "recipe" and
// a textual "size", the message is about "recipe". Keys left out, such as "components" and
// "auto_update", are not type-checked here; their readers ignore values of another type.
constexpr FieldType kFieldTypes[] = {
    {"checkpoint", "a string", is_text},
    {"checkpoints", "an object of strings", is_role_texts},
    {"mmproj", "a string", is_text},
    {"recipe", "a string", is_text},
    {"suggested", "true or false", is_flag},
    {"source", "a string", is_text},
    {"registry_source", "a string", is_text},
    {"size", "a number", is_number},
    {"min_resident_gb", "a number", is_number},
    {"cloud_provider", "a string", is_text},
    {"system_prompt", "a string", is_text},
    {"labels", "an array of strings", is_texts},
};

// A null document and one that is not an object both count as having no such row, so callers need
// no check of their own.
bool has_row(const std::shared_ptr<const json>& document, const std::string& key) {
    return document && document->is_object() && document->contains(key);
}

}  // namespace

std::string row_field_problem(const json& row) {
    if (!row.is_object()) return "the row is not a JSON object";
    for (const FieldType& field : kFieldTypes) {
        const json* value = present(row, field.key);
        if (!value || field.fits(*value)) continue;
        // Names the exact role at fault. For {"checkpoints": {"main": "a", "draft": 3}} the clause
        // starts with "'checkpoints.draft' must be a string".
        if (value->is_object() && field.fits == is_role_texts)
            for (const auto& [role, checkpoint] : value->items())
                if (!checkpoint.is_string())
                    return "'checkpoints." + role + "' must be a string, not " + utils::json_type_phrase(checkpoint);
        // A container of the right kind holds an element of the wrong one.
        const bool wrong_element =
            (value->is_array() && field.fits == is_texts) || (value->is_object() && field.fits == is_role_texts);
        // Without the suffix, labels of ["a", 1] would be refused as an array where an array is
        // demanded; "holding a non-string" tells the reader what is really wrong.
        const std::string held = utils::json_type_phrase(*value) + (wrong_element ? " holding a non-string" : "");
        // Appended in turn: g++ 12 warns of an overlap (-Wrestrict) that "'" + std::string(...) cannot have.
        std::string problem = "'";
        problem.append(field.key).append("' must be ").append(field.must_be).append(", not ").append(held);
        return problem;
    }
    return "";
}

void parse_checkpoints(ModelInfo& model, const json& row) {
    const std::string main = string_or_empty(row, "checkpoint");
    // "main" is set even when the row has no checkpoint, so the entry exists with empty text. A
    // "main" member of "checkpoints" replaces it further down.
    model.checkpoints["main"] = main;
    // The variant is attached to the repository of "checkpoint", not to a "main" given in
    // "checkpoints", because that object is read later. With "org/repo:Q4" and mmproj "proj.gguf"
    // the result is "org/repo:proj.gguf".
    if (const json* mmproj = present(row, "mmproj"))
        model.checkpoints["mmproj"] = with_checkpoint_variant(main, mmproj->get<std::string>());
    const auto it = row.find("checkpoints");
    if (it == row.end() || !it->is_object()) return;
    for (const auto& [role, value] : it->items()) {
        // Rows coming through parse_registry_row have already passed row_field_problem; this
        // guards direct callers. Roles copied before the faulty one remain in the model when it
        // throws.
        if (!value.is_string()) throw std::invalid_argument("checkpoint '" + role + "' is not a string");
        model.checkpoints[role] = value.get<std::string>();
    }
}

void parse_components(ModelInfo& model, const json& row) {
    const auto it = row.find("components");
    if (it == row.end() || !it->is_array()) return;
    // Elements that are not strings are passed over silently, and the strings are appended to
    // whatever the model already lists.
    for (const json& element : *it)
        if (element.is_string()) model.components.push_back(element.get<std::string>());
}

void parse_row_source(ModelInfo& model, const json& row) {
    const std::string source = string_or_empty(row, "source");
    const std::string registry = string_or_empty(row, "registry_source");
    // Stored as the canonical token rather than as written, so the comparison below is between
    // tokens and two spellings of one registry do not clash.
    if (!registry.empty()) model.registry_source = registry_token(parse_registry_id(registry));
    if (is_registry_source(source)) {
        const std::string token = registry_token(parse_registry_id(source));
        if (!registry.empty() && model.registry_source != token)
            throw std::invalid_argument("Model source and registry_source identify different registries");
        model.registry_source = token;
        // A source that names a registry is carried by registry_source alone. Any other source
        // text is kept as it is, next to a registry_source the row may also give.
        model.source.clear();
    } else {
        model.source = source;
    }
}

void collect_extra_row_fields(ModelInfo& model, const json& row) {
    if (!row.is_object()) return;
    // Assignment replaces a value already stored under the same key. A key that is read into a
    // field but is not in consumed_keys, such as "system_prompt", is copied here as well.
    for (const auto& [key, value] : row.items())
        if (!consumed_keys().count(key)) model.extra[key] = value;
}

json parse_row_recipe_options(const json& row) {
    if (!row.is_object()) return nullptr;
    const auto own = row.find("recipe_options");
    const bool has_own = own != row.end() && own->is_object();
    json options = has_own ? *own : json::object();
    bool has_section = false;
    for (const char* section : kDefaultSections) {
        const auto it = row.find(section);
        if (it == row.end() || !it->is_object()) continue;
        has_section = true;
        for (const auto& [key, value] : it->items())
            if (!options.contains(key)) options[key] = value;
    }
    // An empty object still counts as present: "recipe_options": {} gives {}, while a row with
    // none of the objects gives null. parse_registry_row calls its collecting hook only for a
    // result that is not null.
    return has_own || has_section ? options : json(nullptr);
}

std::set<std::string> derive_labels(const json& row, std::string* problem) {
    const std::string recipe = string_or_empty(row, "recipe");
    // A vector keeps the order in which labels were added for the backend functions that take it;
    // sorting happens only in the returned set.
    std::vector<std::string> labels = {"custom"};
    // Looked up in a set: a request may carry thousands of labels, each new one compared with those kept.
    std::set<std::string> seen(labels.begin(), labels.end());
    const auto add = [&](const std::string& label) {
        if (seen.insert(label).second) labels.push_back(label);
    };
    if (const json* own = present(row, "labels"))
        for (const std::string& label : own->get<std::vector<std::string>>()) add(label);
    static const std::pair<const char*, const char*> kFlags[] = {
        {"reasoning", "reasoning"}, {"vision", "vision"}, {"embedding", "embeddings"}, {"reranking", "reranking"}};
    for (const auto& [key, label] : kFlags) {
        const auto it = row.find(key);
        // Read with find and not with present, so a flag that is null or anything but a boolean
        // makes get<bool> throw.
        if (it != row.end() && it->get<bool>()) add(label);
    }
    // Has to come before the recipe's labels are added, so that the verdict concerns only
    // "custom", the row's labels and its flags. The set is returned even when a problem was found;
    // acting on it is left to the caller.
    if (problem) *problem = backends::validate_model_labels(labels, recipe);
    backends::add_recipe_labels(labels, recipe);
    return {labels.begin(), labels.end()};
}

// Only a prefix at the very start is removed, and only once: "user.user.x" becomes "user.x", and
// "my.user.x" stays whole.
std::string strip_user_prefix(const std::string& name) { return name.rfind("user.", 0) == 0 ? name.substr(5) : name; }

std::string model_error_message(const std::string& name, const std::string& message) {
    return "Model '" + name + "': " + message;
}

std::string with_checkpoint_variant(const std::string& checkpoint, const std::string& variant) {
    return checkpoint_repo(checkpoint) + ":" + variant;
}

std::optional<UserModelEntry> find_user_model_entry(const RegistryDocuments::Pin& documents, const std::string& name) {
    // The exact key is tried before the name is split, so a built-in row whose key itself looks
    // scoped is found under that key.
    if (has_row(documents.builtin, name)) return UserModelEntry{RowDocument::Builtin, name, name};
    const auto scoped = parse_scoped_name(name);
    if (!scoped) return std::nullopt;
    const auto& [scope, bare] = *scoped;
    // The returned name drops the scope, so "builtin.x" and "x" lead to the same entry, whereas a
    // user row keeps "user." in its name.
    if (scope == NameScope::Builtin && has_row(documents.builtin, bare))
        return UserModelEntry{RowDocument::Builtin, bare, bare};
    if (scope == NameScope::User && has_row(documents.user, bare))
        return UserModelEntry{RowDocument::User, bare, "user." + bare};
    return std::nullopt;
}

namespace {

// Decides whether a row must be copied for rewriting. The text "://" anywhere in "checkpoint" or
// in a member of "checkpoints" is enough; "mmproj" is not looked at.
bool names_url_checkpoint(const json& row) {
    const auto holds_url = [](const json* value) {
        // The is_string test has to come first, because get_ref throws on a value of another type.
        return value && value->is_string() && value->get_ref<const std::string&>().find("://") != std::string::npos;
    };
    if (holds_url(present(row, "checkpoint"))) return true;
    const json* checkpoints = present(row, "checkpoints");
    return checkpoints && checkpoints->is_object() &&
           std::any_of(checkpoints->begin(), checkpoints->end(), [&](const json& value) { return holds_url(&value); });
}

}  // namespace

// There are two ways to fail. Shape and type faults throw, while URL, source and label refusals
// are logged here and return nothing. Exceptions from select_source and resolve are logged too,
// but the record is kept.
std::optional<ModelInfo> parse_registry_row(const std::string& key, const json& given, const RowParseOptions& options) {
    if (!given.is_object()) throw std::invalid_argument("row is not a JSON object");
    // Running this first lets the typed reads below rely on their values, and gives the caller a
    // clause naming the key instead of the JSON library's message.
    if (const std::string problem = row_field_problem(given); !problem.empty()) throw std::invalid_argument(problem);
    // A checkpoint written as a hub URL or "hf://org/repo" names its repository and registry, as at a pull.
    json rewritten;
    if (names_url_checkpoint(given)) {
        // The given row is const, so rewriting works on a copy; rows without a URL are parsed in
        // place and cost no copy.
        rewritten = given;
        try {
            rewrite_registry_urls(rewritten);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "Skipping invalid " << options.kind << " '" << options.prefix + key << "': " << e.what();
            return std::nullopt;
        }
    }
    // `rewritten` stays null unless a URL was found. It is declared outside the branch because
    // this reference may point at it for the rest of the function.
    const json& row = rewritten.is_null() ? given : rewritten;
    ModelInfo model;
    model.name = options.prefix + key;
    parse_checkpoints(model, row);
    parse_components(model, row);
    model.recipe = string_or_empty(row, "recipe");
    const json* suggested = present(row, "suggested");
    model.suggested = suggested ? suggested->get<bool>() : options.default_suggested;

    try {
        parse_row_source(model, row);
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Skipping invalid " << options.kind << " '" << model.name << "': " << e.what();
        return std::nullopt;
    }

    model.size = number_or_zero(row, "size");
    model.min_resident_gb = number_or_zero(row, "min_resident_gb");
    model.cloud_provider = string_or_empty(row, "cloud_provider");
    model.system_prompt = string_or_empty(row, "system_prompt");
    // A value that is not a boolean is ignored and leaves the model's default, unlike the typed
    // keys above, which refuse the row.
    if (const json* auto_update = present(row, "auto_update"); auto_update && auto_update->is_boolean())
        model.auto_update = auto_update->get<bool>();

    if (const auto labels = row.find("labels"); labels != row.end() && labels->is_array())
        for (const json& label : *labels) model.labels.push_back(label.get<std::string>());

    // The hook sees the record before the backend adjusts it. Labels it completes here are the
    // ones the model type is later derived from.
    if (options.check_labels) {
        const std::string refusal = options.check_labels(model);
        if (!refusal.empty()) {
            LOG_ERROR(kTag) << "Skipping " << refusal;
            return std::nullopt;
        }
    }

    backends::get_backend_ops(model.recipe).adjust_model_info(model);

    if (options.select_source) {
        try {
            options.select_source(model);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "  EXCEPTION selecting a source for '" << model.name << "': " << e.what();
        }
    }

    // A collection with a main checkpoint is a manifest and takes its
    // components from it; one without keeps the components it lists inline.
    if (backends::is_collection_recipe(model.recipe) &&
        (model.components.empty() || !model.checkpoint("main").empty())) {
        // Inline components are dropped even when no expand_collection hook is set, so such a
        // collection ends up with none. Inline components ["a", "b"] survive only when the main
        // checkpoint is empty.
        model.components.clear();
        if (options.expand_collection) options.expand_collection(model);
    }

    collect_extra_row_fields(model, row);

    // Options are handed over under the prefixed name, for example "user.x" for the row "x" of a
    // catalog with the prefix "user.".
    if (options.collect_recipe_options) {
        const json recipe_options = parse_row_recipe_options(row);
        if (!recipe_options.is_null()) options.collect_recipe_options(model.name, recipe_options);
    }

    try_model_type_from_labels(model.labels, model.type);
    if (options.device_of_recipe) model.device = options.device_of_recipe(model.recipe);

    // Runs last, so that the hook sees the finished record, with its type, device, components and
    // extra fields.
    if (options.resolve) {
        try {
            options.resolve(model);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "  EXCEPTION resolving '" << model.name << "': " << e.what();
        }
    }
    return model;
}

// Each constructor fills just one of document_ and locator_; enumerate tells the two kinds apart
// by whether locator_ is set.
JsonCatalog::JsonCatalog(CatalogDescriptor descriptor, std::shared_ptr<const json> document, RowParseOptions options)
    : descriptor_(std::move(descriptor)), document_(std::move(document)), options_(std::move(options)) {}

JsonCatalog::JsonCatalog(CatalogDescriptor descriptor, std::shared_ptr<CatalogLocator> locator, RowParseOptions options)
    : descriptor_(std::move(descriptor)), locator_(std::move(locator)), options_(std::move(options)) {}

void JsonCatalog::enumerate(CatalogAccumulator& accumulator) const {
    // Owns the freshly read document for the whole loop, since `rows` merely points at it.
    json located;
    const json* rows = nullptr;
    if (locator_) {
        // Outside the per-row try, so a required catalog that cannot be read fails the whole
        // enumeration instead of one row.
        located = read_located();
        rows = &located;
    } else if (document_) {
        rows = document_.get();
    }
    if (!rows || !rows->is_object()) return;
    for (const auto& [key, row] : rows->items()) {
        std::optional<ModelInfo> model;
        try {
            // Caught row by row, so one malformed entry does not cost the entries after it.
            model = parse_registry_row(key, row, options_);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "Skipping invalid " << options_.kind << " '" << key << "'"
                            << (options_.file.empty() ? "" : " of " + options_.file) << ": " << e.what();
            continue;
        }
        if (model) accumulator.add({descriptor_.id, std::move(*model)}, descriptor_.merge_policy);
    }
}

json JsonCatalog::read_located() const {
    try {
        if (locator_)
            if (auto document = locator_->read(nullptr)) return std::move(*document);
        // This exception lands in the handler below, which passes it on because the catalog is
        // required. A catalog built on a document has no locator and takes this path too.
        if (descriptor_.required) throw std::runtime_error("catalog '" + descriptor_.id + "' has no document to read");
        return json::object();
    } catch (const std::exception& e) {
        if (descriptor_.required) throw;
        LOG_ERROR(kTag) << "Catalog '" << descriptor_.id << "' contributed nothing: " << e.what();
        return json::object();
    }
}

std::shared_ptr<JsonCatalog> make_json_catalog(CatalogDescriptor descriptor, std::shared_ptr<const json> document,
                                               RowParseOptions options) {
    return std::make_shared<JsonCatalog>(std::move(descriptor), std::move(document), std::move(options));
}

}  // namespace nimbo::models
