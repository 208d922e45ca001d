/*
 * Builds the JSON by which a client learns the model sources, and answers the lookups of the
 * collection check. registry_documents assembles its answer from the two descriptor converters and
 * the token lists. A registered model reaches the check through the callbacks passed in, an inline
 * one through find_inline_definition and inline_definition_name. Both ways end in
 * make_routing_model_facts, so the check gets the same kind of facts from either. Nothing is kept
 * between calls.
 */
#include "server/models/catalog/registry_documents.h"

#include "server/model_registry/model_registry.h"
#include "server/models/catalog/json_catalog.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_type_labels.h"

using nlohmann::json;

namespace nimbo::models {
json catalog_descriptor_json(const CatalogDescriptor& d) {
    return {{"id", d.id},
            {"title", d.title},
            {"summary", d.summary},
            {"notes", d.notes},
            {"example", d.example},
            {"required", d.required},
            {"config_key", d.config_key},
            {"host_specific", d.host_specific}};
}

json registry_document_json(const RegistryDescriptor& d) {
    json env = json::array();
    for (const RegistryEnvVar& var : d.env)
        env.push_back({{"name", var.name}, {"purpose", var.purpose}, {"required", var.required}});
    return {{"token", d.token},
            {"aliases", d.aliases},
            {"display_name", d.display_name},
            {"title", d.title},
            {"summary", d.summary},
            {"notes", d.notes},
            {"example", d.example},
            {"endpoint_default", d.endpoint_default},
            {"scheme", d.scheme.empty() ? std::string() : d.scheme + "://"},
            {"cache_dir_prefix", d.cache_dir_prefix},
            {"default_revision", d.default_revision},
            {"revision_semantics", d.revision_semantics},
            {"staleness_basis", d.staleness_basis},
            {"download_protocol", d.download_protocol},
            {"search", d.search},
            {"env", env}};
}

json registry_documents(const std::vector<CatalogDescriptor>& catalogs) {
    // Each list starts as an explicit array, so that one without elements is written as [] and not
    // as null. The pull values are the registry tokens followed by the local ones; aliases appear
    // only in the registry's own document.
    json registries = json::array(), tokens = json::array(), pull_values = json::array();
    for (const RegistryDescriptor& d : list_registry_descriptors()) {
        registries.push_back(registry_document_json(d));
        tokens.push_back(d.token);
        pull_values.push_back(d.token);
    }
    json catalog_docs = json::array();
    for (const CatalogDescriptor& d : catalogs) catalog_docs.push_back(catalog_descriptor_json(d));
    json local = json::array();
    for (const std::string& token : local_origin_tokens()) {
        local.push_back(token);
        pull_values.push_back(token);
    }
    return {{"registries", registries},
            {"catalogs", catalog_docs},
            {"source_tokens", tokens},
            {"local_origin_tokens", local},
            {"pull_source_values", pull_values}};
}

std::optional<std::string> collection_hook_resolve_name(const ResolveModelName& resolve, const std::string& name) {
    try {
        return resolve(name);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<RoutingModelFacts> collection_hook_model_facts(const GetModel& get, const std::string& name) {
    try {
        const ModelInfo model = get(name);
        RoutingModelFacts facts = make_routing_model_facts(model.type, model.labels, model.recipe);
        // The backend lookup stays inside the try as well, so a recipe it throws for also ends as
        // "no facts" instead of reaching the caller.
        facts.unavailable_reason = backends::get_backend_ops(model.recipe).validate_registration(model);
        return facts;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<RoutingModelFacts> collection_hook_inline_facts(const json& definition, const std::string& name) {
    // The prefix is dropped from the wanted name here and from the element's name in
    // inline_definition_name, so "user.a" and "a" find each other in both directions.
    const auto element = find_inline_definition(definition, strip_user_prefix(name));
    if (!element) return std::nullopt;
    const std::set<std::string> label_set = derive_labels(*element, nullptr);
    const std::vector<std::string> labels(label_set.begin(), label_set.end());
    const auto recipe = element->find("recipe");
    // An absent or null recipe counts as an empty name; a number or another type makes get throw.
    const std::string recipe_name = recipe != element->end() && !recipe->is_null() ? recipe->get<std::string>() : "";
    return make_routing_model_facts(model_type_from_labels(labels), labels, recipe_name);
}

std::optional<json> find_inline_definition(const json& definition, const std::string& name) {
    if (!definition.is_object()) return std::nullopt;
    const auto models = definition.find("models");
    if (models == definition.end() || !models->is_array()) return std::nullopt;
    for (const json& element : *models)
        if (inline_definition_name(element) == name) return element;
    return std::nullopt;
}

std::string inline_definition_name(const json& element) {
    if (!element.is_object()) return {};
    // The order of the keys is their precedence. A "model_name" that is no string does not end the
    // search: {"model_name": 5, "id": "user.a"} still gives "a".
    for (const char* key : {"model_name", "id"}) {
        const auto it = element.find(key);
        if (it != element.end() && it->is_string()) return strip_user_prefix(it->get<std::string>());
    }
    return {};
}

bool is_collection_manifest(const json& value) {
    if (!value.is_object()) return false;
    const auto components = value.find("components");
    const auto models = value.find("models");
    // "models" may be empty, "components" may not: a manifest can name components without defining
    // one inline.
    return components != value.end() && components->is_array() && !components->empty() && models != value.end() &&
           models->is_array();
}

}  // namespace nimbo::models
