#pragma once
// The catalogs of the `model_catalogs` setting: one JSON catalog per entry,
// over a local file or a URL whose last good body is cached in the cache
// directory's "catalogs" folder.

#include <filesystem>
#include <memory>
#include <string>

#include "server/models/catalog_locator.h"
#include "server/models/model_catalog.h"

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
