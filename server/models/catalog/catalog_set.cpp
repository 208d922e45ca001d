/*
 * Builds the standard list of model catalogs and keeps a live list of them in rank order.
 * product_catalogs takes one pin of the registry documents, wraps each source in a catalog with a
 * fixed descriptor and returns the list without sorting it. The order number in each descriptor
 * (0, 10, 20 and 30 here, 15 for configured entries) decides the rank once CatalogSet sorts.
 * CatalogSet guards its vector with one mutex and hands out copies, so callers can enumerate
 * catalogs without holding the lock.
 */
#include "server/models/catalog/catalog_set.h"

#include <algorithm>

#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

CatalogDescriptor builtin_descriptor() {
    return {.id = "server_models.json",
            .required = false,
            .token = "server_models",
            .title = "Built-in registry",
            .summary = "The model list shipped with the server.",
            .notes = {"Nothing writes this file back: a new row ships in a release."},
            .example = "",
            .config_key = "",
            .host_specific = false,
            .order = 0,
            .merge_policy = MergePolicy::Replace};
}

// Order 10 ranks registrations after the built-in rows (0) and ahead of configured catalogs (15),
// the extra directory (20) and backends (30).
CatalogDescriptor user_descriptor() {
    return {.id = "user_models.json",
            .required = false,
            .token = "user_models",
            .title = "Registrations",
            .summary = "Every model the user pulled or registered.",
            .notes = {"A registration keeps its own provenance, so a later built-in row cannot take its name."},
            .example = "",
            .config_key = "",
            .host_specific = false,
            .order = 10,
            .merge_policy = MergePolicy::Replace};
}

CatalogDescriptor extra_descriptor() {
    return {.id = "extra_models_dir",
            .required = false,
            .token = "extra-models",
            .title = "Extra models directory",
            .summary =
                "A scan of the extra models directory; GGUF files are identified by their header, not their "
                "name.",
            .notes = {"A directory watcher requests one rebuild when the tree changes."},
            .example = "",
            .config_key = "extra_models_dir",
            .host_specific = false,
            .order = 20,
            .merge_policy = MergePolicy::KeepFirst};
}

// The id must differ per backend because CatalogSet::add_or_replace matches on it: backend "abc"
// gives id "discovered:abc" and token "discovered-abc". The colon also keeps it apart from
// configured catalogs, whose ids cannot contain one. All backends share order 30, so the stable
// sort leaves them in the order they were reported.
CatalogDescriptor backend_descriptor(const std::string& backend) {
    return {.id = "discovered:" + backend,
            .required = false,
            .token = "discovered-" + backend,
            .title = "Installed backend: " + backend,
            .summary = "Models an installed backend reports holding.",
            .notes = {"Nothing is downloaded here: the backend already has them."},
            .example = "",
            .config_key = "",
            .host_specific = true,
            .order = 30,
            .merge_policy = MergePolicy::KeepFirst};
}

void add_backend_catalogs(const CatalogDeps& deps, std::vector<std::shared_ptr<ModelCatalog>>& out) {
    const std::vector<std::string> backends =
        deps.discoverable_backends ? deps.discoverable_backends() : std::vector<std::string>{};
    for (const std::string& backend : backends) {
        if (!nimbo::backends::recipe_trait(backend, &nimbo::backends::RecipeDef::remote)) {
            // The function is copied into a local so the lambda owns it and does not refer to
            // deps, which may be gone when the catalog is enumerated. Discovery therefore runs in
            // that later call, not while the list is built.
            auto discover = deps.discover_models;
            out.push_back(std::make_shared<EnumeratedCatalog>(
                backend_descriptor(backend),
                [discover, backend](const CatalogAccumulator&) { return discover(backend); }, nullptr));
        } else if (deps.offline) {
            // This is tested before the provider names are requested, so offline mode skips that
            // call as well as the listings. Local backends are still added.
            LOG_DEBUG(kTag) << "Offline mode enabled, skipping cloud model listings";
        } else {
            const std::vector<std::string> providers =
                deps.cloud_provider_names ? deps.cloud_provider_names() : std::vector<std::string>{};
            // Each provider gets its own catalog: names "a" and "b" add two, each bound to its own
            // copy of the name.
            for (const std::string& provider : providers) {
                auto list = deps.provider_models;
                out.push_back(std::make_shared<ListedCatalog>(provider, [list, provider] { return list(provider); }));
            }
        }
    }
}

}  // namespace

std::vector<std::shared_ptr<ModelCatalog>> product_catalogs(const CatalogDeps& deps) {
    std::vector<std::shared_ptr<ModelCatalog>> out;
    RegistryDocuments::Pin documents;
    // Called once, so the built-in and user catalogs are built from the same pin. Without the
    // function the pin stays default-constructed.
    if (deps.documents) documents = deps.documents();

    // Each catalog adjusts its own copy of the shared row options, so the hook set here does not
    // reach user rows and the "user." prefix below does not reach built-in rows.
    RowParseOptions builtin = deps.row_options;
    builtin.kind = "built-in model";
    builtin.select_source = deps.builtin_row_hook;
    out.push_back(make_json_catalog(builtin_descriptor(), documents.builtin, std::move(builtin)));

    RowParseOptions user = deps.row_options;
    user.prefix = "user.";
    user.default_suggested = true;
    user.kind = "user model";
    user.file = deps.user_file;
    out.push_back(make_json_catalog(user_descriptor(), documents.user, std::move(user)));

    for (const ConfiguredCatalogEntry& entry : deps.configured)
        out.push_back(make_configured_catalog(entry, deps, deps.cache_dir, deps.fetch_clock));

    // Without a scan function the catalog is left out altogether, rather than added empty. The
    // lambda passes on the accumulator, so the scan can take account of what has been gathered so
    // far.
    if (deps.extra_rows) {
        auto rows = deps.extra_rows;
        out.push_back(std::make_shared<EnumeratedCatalog>(
            extra_descriptor(), [rows](const CatalogAccumulator& accumulator) { return rows(accumulator); },
            log_extra_name_conflict));
    }
    add_backend_catalogs(deps, out);
    return out;
}

void log_extra_name_conflict(const std::string& name) {
    LOG_INFO(kTag) << "Warning: Discovered model '" << name
                   << "' conflicts with another extra.* registration; skipping.";
}

void CatalogSet::replace_all(std::vector<std::shared_ptr<ModelCatalog>> catalogs) {
    std::lock_guard lock(mutex_);
    catalogs_.clear();
    // Nulls are dropped here because sorting and the other methods dereference each element
    // without a check.
    for (auto& catalog : catalogs)
        if (catalog) catalogs_.push_back(std::move(catalog));
    sort_locked();
}

void CatalogSet::add_or_replace(std::shared_ptr<ModelCatalog> catalog) {
    if (!catalog) return;
    std::lock_guard lock(mutex_);
    // The id is only used for the search, before the pointer is moved into the list.
    const std::string& id = catalog->descriptor().id;
    const auto it = std::find_if(catalogs_.begin(), catalogs_.end(),
                                 [&id](const auto& existing) { return existing->descriptor().id == id; });
    if (it != catalogs_.end())
        *it = std::move(catalog);
    else
        catalogs_.push_back(std::move(catalog));
    // Sorting is needed after a replacement too, since the new catalog may have a different order
    // than the one whose slot it took.
    sort_locked();
}

// The copied pointers share ownership, so a caller's catalogs stay alive even if replace_all drops
// them from the set meanwhile.
std::vector<std::shared_ptr<ModelCatalog>> CatalogSet::catalogs() const {
    std::lock_guard lock(mutex_);
    return catalogs_;
}

std::vector<CatalogDescriptor> CatalogSet::descriptors() const {
    std::lock_guard lock(mutex_);
    std::vector<CatalogDescriptor> out;
    out.reserve(catalogs_.size());
    for (const auto& catalog : catalogs_) out.push_back(catalog->descriptor());
    return out;
}

// The caller must already hold mutex_; it is not recursive, so locking it again here would
// deadlock. Equal orders keep their relative position: a catalog of order 15 appended after one of
// order 30 moves ahead of it, but stays behind any 15 already in the list.
void CatalogSet::sort_locked() {
    std::stable_sort(catalogs_.begin(), catalogs_.end(),
                     [](const auto& a, const auto& b) { return a->descriptor().order < b->descriptor().order; });
}

}  // namespace nimbo::models
