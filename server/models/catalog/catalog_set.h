#pragma once
// The ordered list of catalogs a model set is composed from. product_catalogs
// builds the system's standard list from the dependencies the model manager
// prepares; CatalogSet keeps such a list sorted by order for the model store.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/models/catalog/catalog_locator.h"
#include "server/models/catalog/configured_catalog.h"
#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/model_catalog.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

// What product_catalogs reads. The catalogs capture copies of the functions,
// so they outlive the record; an empty function that a catalog calls throws
// std::bad_function_call.
struct CatalogDeps {
    RowParseOptions row_options{};                        // copied for the built-in and the user catalog
    std::function<void(ModelInfo&)> builtin_row_hook{};   // the built-in catalog's select_source
    std::function<RegistryDocuments::Pin()> documents{};  // empty: no built-in and no user document
    std::string user_file{};                              // the user document's path, named when a row is refused
    // Records of the extra models directory; empty: no such catalog.
    std::function<std::vector<ModelInfo>(const CatalogAccumulator&)> extra_rows{};
    std::vector<ConfiguredCatalogEntry> configured{};
    std::string cache_dir{};
    std::shared_ptr<CatalogFetchClock> fetch_clock{};
    bool offline = false;  // no cloud listings
    // Installed backends that report models; "cloud" stands for the cloud providers.
    std::function<std::vector<std::string>()> discoverable_backends{};
    std::function<std::vector<ModelInfo>(const std::string& backend)> discover_models{};
    std::function<std::vector<std::string>()> cloud_provider_names{};
    std::function<std::vector<ModelInfo>(const std::string& provider)> provider_models{};
};

// Built-in, user, configured (setting order), extra models directory,
// installed backends and cloud providers, in order of creation (unsorted).
// Failures of the dependency functions and of the configured catalog factory
// pass to the caller.
std::vector<std::shared_ptr<ModelCatalog>> product_catalogs(const CatalogDeps& deps);

// The conflict callback of the extra models directory catalog.
void log_extra_name_conflict(const std::string& name);

// Catalogs sorted by order (a stable sort). Each operation takes the mutex
// and calls no catalog beyond reading descriptors; callers get copies.
class CatalogSet {
public:
    // Empties the list, appends the non-null catalogs in order and sorts.
    void replace_all(std::vector<std::shared_ptr<ModelCatalog>> catalogs);
    // Takes the place of the catalog with the same id, else is appended; null changes nothing.
    void add_or_replace(std::shared_ptr<ModelCatalog> catalog);
    std::vector<std::shared_ptr<ModelCatalog>> catalogs() const;
    std::vector<CatalogDescriptor> descriptors() const;

private:
    void sort_locked();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ModelCatalog>> catalogs_;  // guarded by mutex_
};

}  // namespace nimbo::models
