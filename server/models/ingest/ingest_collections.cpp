#include "server/models/ingest/ingest_collections.h"

#include "server/config/runtime_config.h"
#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/artifact_store.h"
#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/registry_documents.h"
#include "server/models/catalog/user_catalog_file.h"
#include "server/models/ingest/ingest.h"
#include "server/models/store/composition.h"
#include "server/models/store/store.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";
// A collection manifest is a small document; a larger file is not one.
constexpr uintmax_t kManifestLimit = 5ull << 20;

std::string text_member(const json& object, const std::string& key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<ModelInfo> registered_model(const IngestDeps& deps, const std::string& name) {
    if (!deps.models->contains(name)) return std::nullopt;
    return *deps.models->get(name);
}

fs::path repository_directory(const IngestDeps& deps, const std::string& repo, const std::string& token) {
    return utils::utf8_to_path(deps.store->models_dir_text()) /
           utils::utf8_to_path(repo_cache_dir_name(repo, RegistryId{token}));
}

std::optional<json> inline_definition(const json& models, const std::string& component) {
    if (!models.is_array()) return std::nullopt;
    for (const json& element : models)
        if (element.is_object() && inline_definition_name(element) == component) return element;
    return std::nullopt;
}

// The routing section checked with the installed policy parser against the
// registered models and the definition's inline ones.
std::optional<std::string> check_router_policy(const IngestDeps& deps, const json& definition) {
    try {
        static const std::vector<std::string> keys = {"version",    "model_name", "recipe",
                                                      "components", "models",     "routing"};
        json document = json::object();
        for (const std::string& key : keys)
            if (definition.contains(key)) document[key] = definition[key];
        const RoutePolicyParser parser = route_policy_parser();
        if (!parser) throw std::runtime_error("no routing policy parser is installed");
        RoutePolicyHooks hooks;
        hooks.resolve_name = [&deps](const std::string& name) {
            return collection_hook_resolve_name([&deps](const std::string& n) { return deps.models->resolve_name(n); },
                                                name)
                .value_or(name);
        };
        hooks.facts = [&deps, &definition](const std::string& name) -> std::optional<RoutingModelFacts> {
            auto facts = collection_hook_model_facts(
                [&deps](const std::string& n) {
                    const auto model = registered_model(deps, n);
                    if (!model) throw std::runtime_error("Model not found: " + n);
                    return *model;
                },
                name);
            return facts ? facts : collection_hook_inline_facts(definition, name);
        };
        (void)parser(document, hooks);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("Invalid collection.router routing policy: ") + e.what();
    }
}

}  // namespace

ModelInfo model_info_from_definition(const json& definition) {
    ModelInfo model;
    parse_checkpoints(model, definition);
    model.recipe = text_member(definition, "recipe");
    parse_row_source(model, definition);
    return model;
}

std::string collection_component_drift(const ModelInfo& registered, const json& definition) {
    const ModelInfo inline_model = model_info_from_definition(definition);
    std::vector<std::string> list;
    if (!inline_model.recipe.empty() && inline_model.recipe != registered.recipe)
        list.push_back("recipe (manifest='" + inline_model.recipe + "' local='" + registered.recipe + "')");
    const std::string inline_token = model_registry_token(inline_model);
    const std::string local_token = model_registry_token(registered);
    if (inline_token != local_token)
        list.push_back("source (manifest='" + inline_token + "' local='" + local_token + "')");
    for (const auto& [role, text] : inline_model.checkpoints)
        if (!text.empty() && registered.checkpoint(role) != text)
            list.push_back("checkpoint[" + role + "] (manifest='" + text + "' local='" + registered.checkpoint(role) +
                           "')");
    std::string joined;
    for (const std::string& entry : list) joined += (joined.empty() ? "" : "; ") + entry;
    return joined;
}

json read_collection_manifest(const IngestDeps& deps, const fs::path& repo_dir) {
    const fs::path snapshot = deps.store->active_snapshot_dir(repo_dir);
    if (snapshot.empty()) return nullptr;
    std::error_code ec;
    for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status;
        if (!it->is_regular_file(status) || it->path().extension() != ".json") continue;
        if (it->file_size(status) > kManifestLimit) continue;
        try {
            const json document = utils::load_json_file(utils::path_to_utf8(it->path()));
            if (document.is_object() && backends::is_collection_recipe(text_member(document, "recipe")))
                return document;
        } catch (const std::exception&) {}
    }
    return nullptr;
}

std::optional<std::string> CollectionIngest::validate_collection_definition(const std::string& name,
                                                                            const json& definition) const {
    std::string checkpoint = text_member(definition, "checkpoint");
    if (checkpoint.empty() && definition.is_object() && definition.contains("checkpoints"))
        checkpoint = text_member(definition["checkpoints"], "main");
    const json* components =
        definition.is_object() && definition.contains("components") ? &definition["components"] : nullptr;
    if (!components || !components->is_array() || components->empty()) {
        if (checkpoint.empty()) return std::string("Collection recipe requires a non-empty 'components' array");
        return std::nullopt;
    }
    const bool has_models = definition.contains("models") && definition["models"].is_array();
    const std::string own = strip_user_prefix(name);
    for (const json& entry : *components) {
        if (!entry.is_string()) return std::string("components entries must be strings");
        const std::string component = entry.get<std::string>();
        if (strip_user_prefix(component) == own) return "Collection cannot reference itself: " + component;
        const auto inline_def = find_inline_definition(definition, strip_user_prefix(component));
        const auto registered = registered_model(*deps, component);
        if ((inline_def && backends::is_collection_recipe(text_member(*inline_def, "recipe"))) ||
            (registered && backends::is_collection_recipe(registered->recipe)))
            return "Collection components must be regular models, not collections: '" + component + "'";
        if (registered) continue;
        if (!has_models)
            return "Collection component not registered: '" + component +
                   "'. Pull or register it before referencing it in a collection.";
        if (!inline_def)
            return "Inline collection component '" + component +
                   "' has no matching definition in 'models' and is not a registered model. Every component must be "
                   "defined inline (matching 'model_name') or reference an already-registered model.";
        if (!is_registrable_definition(*inline_def))
            return "Inline collection component '" + component +
                   "' has an incomplete definition in 'models' (a recipe and at least one checkpoint are required).";
        std::string problem;
        (void)derive_labels(*inline_def, &problem);
        if (!problem.empty()) return model_error_message(component, problem);
    }
    if (backends::is_router_recipe(text_member(definition, "recipe"))) return check_router_policy(*deps, definition);
    return std::nullopt;
}

std::vector<std::string> CollectionIngest::register_components(const ComponentRegistration& registration,
                                                               const std::string& collection_name,
                                                               const json& collection_definition) const {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, json>> pending;
    for (const json& entry : registration.components) {
        if (!entry.is_string()) continue;
        const std::string component = strip_user_prefix(entry.get<std::string>());
        if (component.empty()) {
            LOG_WARNING(kTag) << "Skipping collection component with an "
                              << "empty name";
            continue;
        }
        std::optional<json> definition = inline_definition(registration.models, component);
        if (definition && !definition->contains("source") && !definition->contains("registry_source"))
            (*definition)["source"] = registry_token(parse_registry_id(registration.registry));
        const auto registered = registered_model(*deps, component);
        if ((definition && backends::is_collection_recipe(text_member(*definition, "recipe"))) ||
            (registered && backends::is_collection_recipe(registered->recipe)))
            throw std::runtime_error("Collection components must be regular models, not collections: '" + component +
                                     "'");
        if (registered) {
            if (definition)
                if (const std::string drift = collection_component_drift(*registered, *definition); !drift.empty())
                    LOG_WARNING(kTag) << "Collection component '" << component
                                      << "' differs from the local model definition; using the local "
                                      << "definition. Drift: " << drift;
            names.push_back(deps->models->resolve_name(component));
            continue;
        }
        if (definition) {
            const auto scoped = parse_scoped_name(component);
            if (scoped && (scoped->first == NameScope::Extra || scoped->first == NameScope::Builtin)) {
                LOG_WARNING(kTag) << "Skipping collection component with "
                                  << "reserved name: " << component;
                continue;
            }
            if (!is_registrable_definition(*definition))
                throw std::runtime_error("Collection component '" + component +
                                         "' has an incomplete inline definition (a recipe and at least one checkpoint "
                                         "are required).");
            pending.emplace_back("user." + component, *definition);
            names.push_back("user." + component);
            continue;
        }
        LOG_WARNING(kTag) << "Skipping unknown collection component with no "
                          << "inline definition: " << component;
    }
    if (!collection_name.empty()) {
        if (names.empty()) throw std::runtime_error("Collection '" + collection_name + "' has no components defined");
        json definition = collection_definition;
        definition["components"] = names;
        pending.emplace_back(collection_name, std::move(definition));
    }
    ingest->register_user_models(pending, "", registration.is_admin);
    return names;
}

json CollectionIngest::fetch_manifest(const std::string& source, const std::string& registry, bool prefer_cache) const {
    const std::string token = registry_token(parse_registry_id(registry));
    const fs::path dir = repository_directory(*deps, source, token);
    json manifest = read_collection_manifest(*deps, dir);
    const bool cached_valid = is_collection_manifest(manifest);
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (config && config->offline()) {
        if (cached_valid) return manifest;
        throw std::runtime_error("Offline mode: collection definition for '" + source + "' is not cached locally.");
    }
    if (prefer_cache && cached_valid) return manifest;
    try {
        ModelInfo model;
        model.name = source;
        model.checkpoints["main"] = source;
        model.registry_source = token;
        ingest->fetch(model, {}, {});
        manifest = read_collection_manifest(*deps, dir);
    } catch (const std::exception& e) {
        if (!cached_valid) throw;
        LOG_WARNING(kTag) << "Could not refresh collection manifest for " << source << " (" << e.what()
                          << "); using cached copy";
    }
    if (is_collection_manifest(manifest)) return manifest;
    throw std::runtime_error("Collection manifest for '" + source +
                             "' must contain a non-empty 'components' array and a 'models' array.");
}

std::vector<std::string> CollectionIngest::register_manifest_components(const ManifestComponents& manifest) const {
    const json document = fetch_manifest(manifest.source, manifest.registry, manifest.prefer_cache);
    return register_components({.components = document["components"],
                                .models = document["models"],
                                .registry = manifest.registry,
                                .is_admin = manifest.is_admin},
                               "", json::object());
}

void CollectionIngest::apply_collection_manifest(ModelInfo& model) const {
    const std::string main = model.checkpoint("main");
    if (main.empty()) return;
    json manifest;
    try {
        manifest = read_collection_manifest(*deps, repository_directory(*deps, main, model_registry_token(model)));
    } catch (const std::exception&) {
        return;
    }
    if (!manifest.is_object() || !manifest.contains("components") || !manifest["components"].is_array()) return;
    const auto documents = deps->user_catalog->snapshot();
    for (const json& entry : manifest["components"]) {
        if (!entry.is_string()) continue;
        const std::string bare = strip_user_prefix(entry.get<std::string>());
        const bool builtin = documents.builtin && documents.builtin->is_object() && documents.builtin->contains(bare);
        const bool user = documents.user && documents.user->is_object() && documents.user->contains(bare);
        model.components.push_back(!builtin && user ? "user." + bare : bare);
    }
    if (model.size == 0 && manifest.contains("size") && manifest["size"].is_number())
        model.size = manifest["size"].get<double>();
    if (model.system_prompt.empty() && manifest.contains("system_prompt") && manifest["system_prompt"].is_string())
        model.system_prompt = manifest["system_prompt"].get<std::string>();
}

}  // namespace nimbo::models
