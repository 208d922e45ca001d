#include "server/models/configured_catalog.h"

#include <stdexcept>

#include "server/models/catalog_set.h"
#include "server/models/json_catalog.h"
#include "server/utils/path_utils.h"

namespace nimbo::models {

std::filesystem::path catalog_cache_body_path(const std::string& cache_dir, const ConfiguredCatalogEntry& entry) {
    if (!utils::is_safe_path_component(entry.id))
        throw std::invalid_argument("catalog id '" + entry.id + "' cannot name a cache file");
    const std::string dir = cache_dir.empty() ? utils::get_cache_dir() : cache_dir;
    return utils::utf8_to_path(dir) / "catalogs" / utils::utf8_to_path(entry.id + ".json");
}

std::shared_ptr<ModelCatalog> make_configured_catalog(const ConfiguredCatalogEntry& entry, const CatalogDeps& deps,
                                                      const std::string& cache_dir,
                                                      std::shared_ptr<CatalogFetchClock> fetch_clock) {
    std::shared_ptr<CatalogLocator> locator;
    std::string source;
    if (!entry.path.empty()) {
        locator = make_file_catalog_locator(entry.id, entry.path);
        source = "file " + entry.path;
    } else {
        locator = make_http_catalog_locator(
            entry.id, {.url = entry.url,
                       .body_path = utils::path_to_utf8(catalog_cache_body_path(cache_dir, entry)),
                       .allow_insecure_http = entry.allow_insecure_http,
                       .fresh_seconds = kCatalogFreshSeconds,
                       .fetch_clock = std::move(fetch_clock),
                       .max_body_bytes = kCatalogMaxBodyBytes});
        source = entry.url;
    }
    RowParseOptions options = deps.row_options;
    options.kind = "configured model";
    CatalogDescriptor descriptor{.id = entry.id,
                                 .required = entry.required,
                                 .token = entry.id,
                                 .title = "Configured: " + entry.id,
                                 .summary = "A model registry read from " + source + ".",
                                 .notes = {},
                                 .example = "",
                                 .config_key = "model_catalogs",
                                 .host_specific = true,
                                 .order = 15,
                                 .merge_policy = MergePolicy::KeepFirst};
    return std::make_shared<JsonCatalog>(std::move(descriptor), std::move(locator), std::move(options));
}

}  // namespace nimbo::models
