#include "server/models/composition.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nimbo/model_type_labels.h"
#include "server/backends/backend_ops.h"
#include "server/backends/recipe_catalog.h"
#include "server/models/artifact_store.h"
#include "server/models/model_files.h"
#include "server/models/recipe_options_store.h"
#include "server/utils/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelComposition";

using ModelMap = std::map<std::string, ModelInfo>;

std::mutex& parser_mutex() {
    static std::mutex m;
    return m;
}

RoutePolicyParser& parser_slot() {
    static RoutePolicyParser parser;
    return parser;
}

RoutePolicyParser current_parser() {
    std::lock_guard lock(parser_mutex());
    return parser_slot();
}

bool is_collection(const ModelInfo& model) {
    return model.recipe == "collection.omni" || model.recipe == "collection.router";
}

void warn_unlabelled(const ModelMap& models) {
    for (const auto& [name, model] : models) {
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
        if (const auto it = model.recipe_options.values.find("auto_update");
            it != model.recipe_options.values.end() && it->is_boolean())
            model.auto_update = it->get<bool>();
    }
}

// The set as routing policies see it before the host filter.
struct RoutingView {
    std::map<std::string, RoutingModelFacts> facts;
    NameIndex names;
};

std::optional<RoutingView> routing_view(const ModelMap& models) {
    bool any_router = false;
    for (const auto& [name, model] : models) any_router = any_router || model.recipe == "collection.router";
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
    if (def && def->dynamic_models) return model.downloaded;
    backends::BackendOpsContext context;
    context.artifact_store = deps.artifact_store;
    context.fetch_service = deps.ingest;
    model.downloaded = backends::get_backend_ops(model.recipe).is_model_downloaded(model, context);
    return model.downloaded;
}

// A component names its model as loading resolves it: by key, or by a name
// the set's index maps to a key (the bare name of an "extra." model). The
// index is built only for the first component that is not a key.
bool collection_downloaded(const ModelInfo& collection, const ModelMap& kept, std::optional<NameIndex>& names) {
    if (collection.components.empty()) return false;
    for (const std::string& component : collection.components) {
        auto it = kept.find(component);
        if (it == kept.end()) {
            if (!names) names = build_name_index(kept);
            if (const auto named = names->scoped_by_name.find(component); named != names->scoped_by_name.end())
                it = kept.find(named->second);
        }
        if (it == kept.end() || !it->second.downloaded) return false;
    }
    return true;
}

// Step 10 for one model.
void refresh_local_facts(ModelInfo& model, const ModelArtifactStore* artifacts) {
    const DownloadPolicy policy = download_policy_for(artifacts, model);
    if (policy != DownloadPolicy::None) {
        model.max_context_window = 0;
        if (model.downloaded) backends::get_backend_ops(model.recipe).refresh_model_info(model, {});
    }
    if (model.downloaded && policy != DownloadPolicy::Backend) compute_model_size(model);
}

// refresh_local_facts for every model: in map order, why each model's failed
// (nothing when it did not). Each reads only its own files (mostly a GGUF
// header each), so a large set is read by a few threads.
std::vector<std::optional<std::string>> refresh_local_facts_of(ModelMap& models, const ModelArtifactStore* artifacts) {
    constexpr size_t kPerThread = 256;
    std::vector<ModelInfo*> entries;
    entries.reserve(models.size());
    for (auto& [name, model] : models) entries.push_back(&model);
    std::vector<std::optional<std::string>> errors(entries.size());
    std::atomic<size_t> next{0};
    std::mutex thrown_mutex;
    std::exception_ptr thrown;  // the first that is no std::exception, rethrown as before
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
            try {
                refresh_local_facts(*entries[i], artifacts);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            } catch (...) {
                std::lock_guard lock(thrown_mutex);
                if (!thrown) thrown = std::current_exception();
            }
        }
    };
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min({entries.size() / kPerThread, hardware / 2, size_t{3}});
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (thrown) std::rethrow_exception(thrown);
    return errors;
}

std::string join(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

void compile_route_policy(const std::string& name, ModelInfo& model, const ModelMap& final_models,
                          const RoutingView& view) {
    json document = {{"recipe", model.recipe}, {"components", model.components}};
    for (const char* key : {"version", "routing"})
        if (const auto it = model.extra.find(key); it != model.extra.end()) document[key] = it->second;

    std::set<std::string> unavailable;
    RoutePolicyHooks hooks;
    hooks.resolve_name = [&view](const std::string& n) {
        const auto it = view.names.scoped_by_name.find(n);
        return it == view.names.scoped_by_name.end() ? n : it->second;
    };
    hooks.facts = [&](const std::string& n) -> std::optional<RoutingModelFacts> {
        if (const auto it = final_models.find(n); it != final_models.end())
            return make_routing_model_facts(it->second.type, it->second.labels, it->second.recipe);
        const auto hidden = view.facts.find(n);
        if (hidden == view.facts.end()) return std::nullopt;
        unavailable.insert(n);
        return hidden->second;
    };
    try {
        const RoutePolicyParser parser = current_parser();
        if (!parser) throw std::runtime_error("no routing policy parser is installed");
        model.route_policy = parser(document, hooks);
    } catch (const std::exception& e) {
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
    json entry = nullptr;
    if (saved.is_object())
        if (const auto it = saved.find(key); it != saved.end()) entry = *it;
    return RecipeOptions::from_layers(model.recipe, {row_options, entry});
}

CompositionResult ModelComposition::run() const {
    std::map<std::string, json> row_options;
    CatalogSet catalog_set;
    if (sources) sources(row_options, catalog_set);

    CatalogAccumulator accumulator;
    const auto catalogs = catalog_set.catalogs();
    for (const auto& catalog : catalogs) catalog->enumerate(accumulator);
    ModelMap models = std::move(accumulator.models);

    warn_unlabelled(models);
    apply_options(models, row_options, saved_options ? saved_options() : json::object());
    const std::optional<RoutingView> view = routing_view(models);

    auto [kept, reasons] = filter_models_for_host(std::move(models), host_probe);

    CompositionResult result;
    std::set<std::string> failed;
    for (auto& [name, model] : kept) {
        if (is_collection(model)) continue;
        try {
            result.downloaded_count += refresh_downloaded(model, *this);
        } catch (const std::exception& e) {
            LOG_WARNING(kTag) << "Skipping model '" << name << "': " << e.what();
            failed.insert(name);
        }
    }
    for (const std::string& name : failed) kept.erase(name);
    std::optional<NameIndex> names;
    for (auto& [name, model] : kept) {
        if (!is_collection(model)) continue;
        model.downloaded = collection_downloaded(model, kept, names);
        result.downloaded_count += model.downloaded;
    }

    const std::vector<std::optional<std::string>> refused = refresh_local_facts_of(kept, artifact_store);
    size_t at = 0;
    for (auto& [name, model] : kept) {
        if (const std::optional<std::string>& error = refused[at++]) {
            LOG_WARNING(kTag) << "Skipping model '" << name << "': " << *error;
            continue;
        }
        result.models.emplace(name, std::move(model));
    }

    if (view)
        for (auto& [name, model] : result.models)
            if (model.recipe == "collection.router") compile_route_policy(name, model, result.models, *view);

    result.filter_reasons = std::move(reasons);
    result.catalogs = catalogs;
    return result;
}

}  // namespace nimbo::models
