/*
 * Builds the server's model set in one pass: it gathers the catalogs into one map, settles the
 * options, drops what the host cannot use, finds out what is downloaded, reads local facts and
 * compiles the policies of router models. The order matters, since collections depend on the flags
 * of their components and policies on the final set. A std::exception while probing a model costs
 * only that model, and one while parsing a policy only that policy. The policy parser is
 * process-wide state behind a mutex and has to be installed before a run that is to compile
 * policies.
 */
#include "server/models/store/composition.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/catalog/recipe_options_store.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/lifetime/parallel_for.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelComposition";

using ModelMap = std::map<std::string, ModelInfo>;

// A function-local static is built on first use, so the parser can also be installed while other
// static objects are still being initialized.
std::mutex& parser_mutex() {
    static std::mutex m;
    return m;
}

RoutePolicyParser& parser_slot() {
    static RoutePolicyParser parser;
    return parser;
}

// Returns a copy, so the lock is not held while a parser runs, and replacing the parser does not
// disturb a run that already has its copy.
RoutePolicyParser current_parser() {
    std::lock_guard lock(parser_mutex());
    return parser_slot();
}

bool is_collection(const ModelInfo& model) { return backends::is_collection_recipe(model.recipe); }

void warn_unlabelled(const ModelMap& models) {
    for (const auto& [name, model] : models) {
        // Only whether the labels yield a type matters here; the type itself is dropped. The model
        // stays in the set.
        ModelType type = ModelType::Llm;
        if (try_model_type_from_labels(model.labels, type)) continue;
        LOG_WARNING(kTag) << "Model '" << name << "' (recipe " << model.recipe
                          << ") has no deployment label; add one (chat, transcription, embeddings, ...)";
    }
}

void apply_options(ModelMap& models, const std::map<std::string, json>& row_options, const json& saved) {
    for (auto& [name, model] : models) {
        const auto row = row_options.find(name);
        model.recipe_options = resolve_model_options(model, row == row_options.end() ? json(nullptr) : row->second,
                                                     saved_options_key(name), saved);
        // Only a boolean counts. When the option is absent or of another type, the model keeps the
        // flag it came with.
        if (const auto it = model.recipe_options.values.find("auto_update");
            it != model.recipe_options.values.end() && it->is_boolean())
            model.auto_update = it->get<bool>();
    }
}

// The set as routing policies see it before the host filter.
struct RoutingView {
    // Also covers models that the host filter or a failed probe removes later.
    // compile_route_policy uses that difference to tell an unavailable component from an unknown
    // one.
    std::map<std::string, RoutingModelFacts> facts;
    NameIndex names;
};

// Returns nothing when the set holds no router model, which spares building the index and makes
// run skip the policy step.
std::optional<RoutingView> routing_view(const ModelMap& models) {
    bool any_router = false;
    for (const auto& [name, model] : models) any_router = any_router || backends::is_router_recipe(model.recipe);
    if (!any_router) return std::nullopt;
    RoutingView view;
    for (const auto& [name, model] : models)
        view.facts[name] = make_routing_model_facts(model.type, model.labels, model.recipe);
    view.names = build_name_index(models);
    return view;
}

// Step 8 for one ordinary model; true when it ends up downloaded.
bool refresh_downloaded(ModelInfo& model, const ModelComposition& deps) {
    const backends::RecipeDef* def = backends::find_recipe_def(model.recipe);
    // For these recipes no probe is made and the flag set earlier stands. A recipe without a
    // definition goes on to the probe.
    if (def && def->dynamic_models) return model.downloaded;
    backends::BackendOpsContext context;
    context.artifact_store = deps.artifact_store;
    context.fetch_service = deps.ingest;
    model.downloaded = backends::get_backend_ops(model.recipe).is_model_downloaded(model, context);
    return model.downloaded;
}

// refresh_downloaded for every model but the collections, by a few threads
// for a large set (each model probes only its own files): the downloaded
// count is added to `downloaded`; the models that failed, with why, in map order.
std::vector<std::pair<std::string, std::string>> refresh_downloaded_of(ModelMap& models, const ModelComposition& deps,
                                                                       uint32_t& downloaded) {
    constexpr size_t kPerThread = 256;
    std::vector<std::pair<const std::string*, ModelInfo*>> entries;
    entries.reserve(models.size());
    for (auto& [name, model] : models)
        if (!is_collection(model)) entries.emplace_back(&name, &model);
    std::vector<std::optional<std::string>> errors(entries.size());
    // char rather than bool: vector<bool> packs several elements into one byte, so threads writing
    // neighbouring elements would race.
    std::vector<char> found(entries.size(), 0);
    // Each call writes only the slots of its own index, so no lock is needed. A model whose probe
    // throws keeps 0 in found and is not counted.
    utils::parallel_for(entries.size(), kPerThread, [&](size_t i) {
        try {
            found[i] = refresh_downloaded(*entries[i].second, deps);
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    });
    std::vector<std::pair<std::string, std::string>> failed;
    for (size_t i = 0; i < entries.size(); ++i) {
        downloaded += found[i];
        // The name is copied because the caller erases these models from the map that the pointers
        // lead into.
        if (errors[i]) failed.emplace_back(*entries[i].first, *errors[i]);
    }
    return failed;
}

// A component names its model as loading resolves it: by key, or by a name
// the set's index maps to a key (the bare name of an "extra." model). The
// index is built only for the first component that is not a key.
bool collection_downloaded(const ModelInfo& collection, const ModelMap& kept, std::optional<NameIndex>& names) {
    // Without this the loop would run zero times and report an empty collection as downloaded.
    if (collection.components.empty()) return false;
    for (const std::string& component : collection.components) {
        auto it = kept.find(component);
        if (it == kept.end()) {
            // names belongs to the caller and is shared between collections, so the index is built
            // at most once. It stays right only while no model is added to or removed from kept.
            if (!names) names = build_name_index(kept);
            if (const auto named = names->scoped_by_name.find(component); named != names->scoped_by_name.end())
                it = kept.find(named->second);
        }
        // A component dropped by the host filter or a failed probe is no longer in kept, so its
        // collection counts as not downloaded.
        if (it == kept.end() || !it->second.downloaded) return false;
    }
    return true;
}

// Step 10 for one model.
void refresh_local_facts(ModelInfo& model, const ModelArtifactStore* artifacts) {
    const DownloadPolicy policy = download_policy_for(artifacts, model);
    if (policy != DownloadPolicy::None) {
        // Cleared first so that no earlier figure survives: a model that is not downloaded ends
        // with 0. Under DownloadPolicy::None the value it came with stays.
        model.max_context_window = 0;
        if (model.downloaded) backends::get_backend_ops(model.recipe).refresh_model_info(model, {});
    }
    // For a downloaded model, None gives only the size, Backend only the refresh above, and
    // another policy both.
    if (model.downloaded && policy != DownloadPolicy::Backend) compute_model_size(model);
}

// refresh_local_facts for every model: in map order, why each model's failed
// (nothing when it did not). Each reads only its own files (mostly a GGUF
// header each), so a large set is read by a few threads.
std::vector<std::optional<std::string>> refresh_local_facts_of(ModelMap& models, const ModelArtifactStore* artifacts) {
    constexpr size_t kPerThread = 256;
    std::vector<ModelInfo*> entries;
    entries.reserve(models.size());
    // Elements of a std::map do not move, and the threads change only fields of the models, so
    // these pointers stay valid throughout.
    for (auto& [name, model] : models) entries.push_back(&model);
    std::vector<std::optional<std::string>> errors(entries.size());
    // An exception that is no std::exception ends the composition, as before.
    utils::parallel_for(entries.size(), kPerThread, [&](size_t i) {
        try {
            refresh_local_facts(*entries[i], artifacts);
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    });
    return errors;
}

std::string join(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// model is itself an element of final_models. That works because the facts hook reads only type,
// labels and recipe, while route_policy is the one field written here.
void compile_route_policy(const std::string& name, ModelInfo& model, const ModelMap& final_models,
                          const RoutingView& view) {
    json document = {{"recipe", model.recipe}, {"components", model.components}};
    for (const char* key : {"version", "routing"})
        if (const auto it = model.extra.find(key); it != model.extra.end()) document[key] = it->second;

    std::set<std::string> unavailable;
    RoutePolicyHooks hooks;
    // The hooks hold references to arguments and locals of this call, so a parser must not keep
    // them after it returns. A name the index does not know passes through unchanged.
    hooks.resolve_name = [&view](const std::string& n) {
        const auto it = view.names.scoped_by_name.find(n);
        return it == view.names.scoped_by_name.end() ? n : it->second;
    };
    hooks.facts = [&](const std::string& n) -> std::optional<RoutingModelFacts> {
        if (const auto it = final_models.find(n); it != final_models.end())
            return make_routing_model_facts(it->second.type, it->second.labels, it->second.recipe);
        const auto hidden = view.facts.find(n);
        if (hidden == view.facts.end()) return std::nullopt;
        // Known before the filter but absent from the final set: the parser still gets the facts,
        // and the name is kept for the warning below. A name found in neither place yields
        // nothing.
        unavailable.insert(n);
        return hidden->second;
    };
    try {
        const RoutePolicyParser parser = current_parser();
        if (!parser) throw std::runtime_error("no routing policy parser is installed");
        model.route_policy = parser(document, hooks);
    } catch (const std::exception& e) {
        // The model stays in the set with route_policy as it was. The check for unavailable
        // components still follows, covering the names asked for before the failure.
        LOG_WARNING(kTag) << "Failed to parse routing policy for '" << name << "': " << e.what();
    }
    if (!unavailable.empty())
        LOG_WARNING(kTag) << "Routing policy for '" << name << "' references component(s) "
                          << "unavailable on this host: " << join(unavailable)
                          << ". Any classifier bound to them will fall back to its on_error "
                          << "result on every request.";
}

}  // namespace

RoutePolicyParser route_policy_parser() { return current_parser(); }

void set_route_policy_parser(RoutePolicyParser parser) {
    std::lock_guard lock(parser_mutex());
    parser_slot() = std::move(parser);
}

RecipeOptions resolve_model_options(const ModelInfo& model, const json& row_options, const std::string& key,
                                    const json& saved) {
    // Stays null when saved is no object or has no entry under key.
    json entry = nullptr;
    if (saved.is_object())
        if (const auto it = saved.find(key); it != saved.end()) entry = *it;
    return RecipeOptions::from_layers(model.recipe, {row_options, entry});
}

CompositionResult ModelComposition::run() const {
    std::map<std::string, json> row_options;
    CatalogSet catalog_set;
    // Both callbacks may be unset: without sources the catalog set stays empty, and without
    // saved_options an empty object is used.
    if (sources) sources(row_options, catalog_set);

    CatalogAccumulator accumulator;
    const auto catalogs = catalog_set.catalogs();
    for (const auto& catalog : catalogs) catalog->enumerate(accumulator);
    ModelMap models = std::move(accumulator.models);

    warn_unlabelled(models);
    apply_options(models, row_options, saved_options ? saved_options() : json::object());
    // Has to come before the filter, which takes models by move and returns only what the host can
    // use.
    const std::optional<RoutingView> view = routing_view(models);

    auto [kept, reasons] = filter_models_for_host(std::move(models), host_probe);

    CompositionResult result;
    // Failed models are erased before the collections are judged, so a collection that needs one
    // of them is not marked as downloaded.
    for (const auto& [name, error] : refresh_downloaded_of(kept, *this, result.downloaded_count)) {
        LOG_WARNING(kTag) << "Skipping model '" << name << "': " << error;
        kept.erase(name);
    }
    std::optional<NameIndex> names;
    for (auto& [name, model] : kept) {
        if (!is_collection(model)) continue;
        model.downloaded = collection_downloaded(model, kept, names);
        result.downloaded_count += model.downloaded;
    }

    const std::vector<std::optional<std::string>> refused = refresh_local_facts_of(kept, artifact_store);
    // refused is in map order, so at must advance for each model, skipped ones included, and kept
    // must neither gain nor lose a model between the two steps.
    size_t at = 0;
    for (auto& [name, model] : kept) {
        if (const std::optional<std::string>& error = refused[at++]) {
            LOG_WARNING(kTag) << "Skipping model '" << name << "': " << *error;
            continue;
        }
        result.models.emplace(name, std::move(model));
    }

    // Runs only once result.models is full. Compiled inside the loop above, a policy would take
    // components that come later in the map for unavailable.
    if (view)
        for (auto& [name, model] : result.models)
            if (backends::is_router_recipe(model.recipe)) compile_route_policy(name, model, result.models, *view);

    result.filter_reasons = std::move(reasons);
    result.catalogs = catalogs;
    return result;
}

}  // namespace nimbo::models
