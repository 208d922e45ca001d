/*
 * Turns the model_catalogs setting into checked entries, and each entry into a catalog over a
 * local file or a cached URL. Parsing is tolerant: it gathers one error per bad entry and keeps
 * the good ones, while validate_model_catalogs_setting runs the same parse and throws the first
 * error. That strict form is registered with the settings layer during static initialization.
 * Building a URL catalog and pruning the cache share one folder and naming scheme, so a file
 * written for an id can be traced back to it.
 */
#include "server/models/catalog/configured_catalog.h"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/model_catalogs_setting.h"
#include "server/models/catalog/catalog_set.h"
#include "server/models/catalog/json_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

// A key missing from this set makes parse_catalog_entry reject the entry, so a new setting has to
// be added here as well as to the struct.
const std::set<std::string>& known_keys() {
    static const std::set<std::string> keys = {"allow_insecure_http", "id", "path", "required", "url"};
    return keys;
}

// Explicit ASCII ranges keep the result independent of the locale, and the bytes of a multi-byte
// UTF-8 character fail every test.
bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// "." and ".." consist of permitted bytes but name directories, so they need their own test; the
// id later becomes part of a file name.
bool is_valid_id(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (!is_id_byte(c)) return false;
    return true;
}

// A value of another type would make get throw, so parse_catalog_entry checks types before calling
// this. An absent key reads as empty.
std::string string_member(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : it->get<std::string>();
}

bool bool_member(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->get<bool>();
}

// Returns an empty string when the URL is acceptable. The '@' test covers the whole URL, so one in
// the path or query is refused too. Scheme matching is case-sensitive.
std::string url_problem(const ConfiguredCatalogEntry& entry, const std::string& label) {
    if (entry.url.find('@') != std::string::npos) return label + " url must not carry credentials";
    if (entry.url.starts_with("https://")) return {};
    if (entry.url.starts_with("http://"))
        return entry.allow_insecure_http ? std::string() : label + " is a plaintext url and needs allow_insecure_http";
    return label + " url must start with http:// or https://";
}

// The catalog id a cache file belongs to; empty for any other file.
std::string cached_id_of(const std::string& name) {
    static const std::string kValidators = ".json.validators";
    static const std::string kBody = ".json";
    if (name.size() > kValidators.size() && name.ends_with(kValidators))
        return name.substr(0, name.size() - kValidators.size());
    // At least one character must precede the suffix: "hub.json" gives "hub", while a file named
    // just ".json" gives nothing and is left alone by pruning.
    if (name.size() >= kBody.size() + 1 && name.ends_with(kBody)) return name.substr(0, name.size() - kBody.size());
    return {};
}

// The settings layer asks this when `model_catalogs` changes.
const bool kEntryCheckInstalled = [] {
    // Runs as the initializer of a namespace-scope constant, so the check is installed without an
    // explicit call. It reports a bad setting by throwing.
    set_model_catalogs_entry_check([](const json& value) { models::validate_model_catalogs_setting(value); });
    return true;
}();

}  // namespace

// Called before the entry's types are checked, so it must test for a string itself. The index
// counts from 0: the first entry without a usable id is "catalog at position 0".
std::string catalog_entry_label(const json& entry, size_t index) {
    if (const auto it = entry.find("id"); it != entry.end() && it->is_string())
        return "catalog '" + it->get<std::string>() + "'";
    return "catalog at position " + std::to_string(index);
}

std::string parse_catalog_entry(const json& entry, const std::string& label, ConfiguredCatalogEntry& out) {
    for (const char* key : {"id", "path", "url"})
        if (const auto it = entry.find(key); it != entry.end() && !it->is_string())
            return std::string("'") + key + "' must be a string";
    for (const char* key : {"required", "allow_insecure_http"})
        if (const auto it = entry.find(key); it != entry.end() && !it->is_boolean())
            return std::string("'") + key + "' must be a boolean";
    for (const auto& [key, value] : entry.items())
        if (!known_keys().count(key)) return label + " has no setting named '" + key + "'";
    // out is filled before the id and location checks below, so after an error it may hold
    // rejected values and the caller must discard it.
    out = {.id = string_member(entry, "id"),
           .path = string_member(entry, "path"),
           .url = string_member(entry, "url"),
           .required = bool_member(entry, "required"),
           .allow_insecure_http = bool_member(entry, "allow_insecure_http")};
    if (!is_valid_id(out.id)) return label + " needs an id of letters, digits, '.', '_' or '-'";
    // Equal emptiness means both or neither is set. With path "a.json" and no url the comparison
    // is false == true, so the entry passes; with both absent it is true == true and is refused.
    if (out.path.empty() == out.url.empty()) return label + " must name exactly one of 'path' or 'url'";
    if (!out.url.empty()) return url_problem(out, label);
    return {};
}

ModelCatalogsSetting parse_model_catalogs_setting(const json& value) {
    ModelCatalogsSetting out;
    if (value.is_null()) return out;
    if (!value.is_array()) throw std::invalid_argument("'model_catalogs' must be an array");
    // A separate first pass, so a non-object anywhere throws before any entry is parsed and no
    // partial result is built.
    for (const json& element : value)
        if (!element.is_object()) throw std::invalid_argument("every entry of 'model_catalogs' must be an object");
    std::set<std::string> ids;
    for (size_t i = 0; i < value.size(); ++i) {
        ConfiguredCatalogEntry entry;
        if (std::string error = parse_catalog_entry(value[i], catalog_entry_label(value[i], i), entry);
            !error.empty()) {
            out.errors.push_back(std::move(error));
            continue;
        }
        // Only entries that passed the checks reach this insert, so a rejected entry does not
        // claim its id: a faulty "hub" followed by a valid "hub" keeps the second.
        if (!ids.insert(entry.id).second) {
            out.errors.push_back("catalog id '" + entry.id + "' is named twice");
            continue;
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

void validate_model_catalogs_setting(const json& value) {
    const ModelCatalogsSetting parsed = parse_model_catalogs_setting(value);
    if (!parsed.errors.empty()) throw std::invalid_argument(parsed.errors.front());
}

// The set must hold every id whose files should stay; an empty set removes all files that match
// the cache naming.
void prune_cached_bodies(const std::string& cache_dir, const std::set<std::string>& configured_ids) {
    const fs::path dir = catalog_cache_dir(cache_dir);
    std::error_code ec;
    // A folder that does not exist yet, or cannot be examined, means there is nothing to prune and
    // is not an error.
    if (!fs::is_directory(dir, ec)) return;
    int removed = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        std::error_code status_error;
        if (!file.is_regular_file(status_error)) continue;
        const std::string id = cached_id_of(utils::path_to_utf8(file.path().filename()));
        // Files that do not follow the cache naming yield an empty id and are kept.
        if (id.empty() || configured_ids.count(id)) continue;
        std::error_code remove_error;
        // A file that cannot be removed is not counted and does not stop the loop; a later prune
        // can try it again.
        if (fs::remove(file.path(), remove_error) && !remove_error) ++removed;
    }
    if (removed > 0) LOG_INFO("ModelManager") << "Removed " << removed << " cached catalog bodies no longer configured";
}

std::filesystem::path catalog_cache_dir(const std::string& cache_dir) {
    return utils::utf8_to_path(cache_dir.empty() ? utils::get_cache_dir() : cache_dir) / "catalogs";
}

std::filesystem::path catalog_cache_body_path(const std::string& cache_dir, const ConfiguredCatalogEntry& entry) {
    // Checked here as well as in parse_catalog_entry because the struct can be filled without
    // going through the parser, and the id is joined into a path.
    if (!utils::is_safe_path_component(entry.id))
        throw std::invalid_argument("catalog id '" + entry.id + "' cannot name a cache file");
    return catalog_cache_dir(cache_dir) / utils::utf8_to_path(entry.id + ".json");
}

// A non-empty path selects the file locator; otherwise the URL is used, and only then do cache_dir
// and fetch_clock matter. An id that cannot name a cache file throws here, before the locator is
// made.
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
    // Copied so that the changed kind stays with this catalog; deps is shared with the others.
    RowParseOptions options = deps.row_options;
    options.kind = "configured model";
    // Order 15 places these rows after registrations (10) and before the extra directory (20).
    // Configured catalogs all share it, so their setting order decides which one comes first, and
    // with KeepFirst the earlier record of a name stands.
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
