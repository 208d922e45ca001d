#pragma once
// The catalogs of the `model_catalogs` setting: one JSON catalog per entry,
// over a local file or a URL whose last good body is cached in the cache
// directory's "catalogs" folder.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/catalog/catalog_locator.h"
#include "server/models/catalog/model_catalog.h"

namespace nimbo::models {

struct CatalogDeps;

// One accepted entry of the setting: exactly one of path and url is set.
struct ConfiguredCatalogEntry {
    std::string id{};
    std::string path{};  // UTF-8
    std::string url{};
    bool required = false;
    bool allow_insecure_http = false;
};

// The `model_catalogs` setting parsed: the accepted entries and one error per
// rejected entry, both in setting order.
struct ModelCatalogsSetting {
    std::vector<ConfiguredCatalogEntry> entries{};
    std::vector<std::string> errors{};
};

// Null gives nothing. Throws std::invalid_argument for a value that is neither
// null nor an array and for an element that is not an object; every other
// problem rejects only its entry. A repeated id keeps the first entry.
ModelCatalogsSetting parse_model_catalogs_setting(const nlohmann::json& value);
// Throws std::invalid_argument with the first problem of the setting.
void validate_model_catalogs_setting(const nlohmann::json& value);
// "catalog '<id>'" when the entry has a string id, else "catalog at position <index>".
std::string catalog_entry_label(const nlohmann::json& entry, size_t index);
// Checks one entry object and fills out; the error text, empty when valid.
std::string parse_catalog_entry(const nlohmann::json& entry, const std::string& label, ConfiguredCatalogEntry& out);
// Removes the cached bodies and validators under <cache dir>/catalogs whose id
// is not configured; logs how many it removed.
void prune_cached_bodies(const std::string& cache_dir, const std::set<std::string>& configured_ids);

// <cache dir>/catalogs, where the bodies of URL catalogs are kept; the process
// cache directory when cache_dir is empty.
std::filesystem::path catalog_cache_dir(const std::string& cache_dir);
// <cache dir>/catalogs/<id>.json; the process cache directory when cache_dir
// is empty. The id names a file, so it must be one safe path component (no
// "/", "\", "..", NUL or control bytes): anything else throws
// std::invalid_argument and nothing is read or written for it.
std::filesystem::path catalog_cache_body_path(const std::string& cache_dir, const ConfiguredCatalogEntry& entry);

// The catalog of one entry (order 15, keeping the first record of a name),
// parsed with the dependencies' row options as "configured model" rows.
// Nothing is read here: the document is read on each enumeration.
std::shared_ptr<ModelCatalog> make_configured_catalog(const ConfiguredCatalogEntry& entry, const CatalogDeps& deps,
                                                      const std::string& cache_dir,
                                                      std::shared_ptr<CatalogFetchClock> fetch_clock);

}  // namespace nimbo::models
