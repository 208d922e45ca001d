#include "server/models/catalog/recipe_options_store.h"

#include <exception>

#include "server/models/store/name_index.h"
#include "server/recipes/recipe_options.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

bool is_empty_entry(const json& entry) {
    return entry.is_null() || ((entry.is_object() || entry.is_array()) && entry.empty());
}

// The prefixed entry keeps every value it has; the bare one adds what it lacks.
void merge_missing(json& into, const json& from) {
    if (!into.is_object() || !from.is_object()) return;
    for (const auto& [option, value] : from.items())
        if (!into.contains(option)) into[option] = value;
}

}  // namespace

std::string saved_options_key(const std::string& name) { return parse_scoped_name(name) ? name : "builtin." + name; }

RecipeOptionsStore::RecipeOptionsStore(std::string path) : path_(std::move(path)) {
    json loaded = utils::load_optional_json(path_);
    if (loaded.is_object()) {
        document_ = std::move(loaded);
        for (const auto& [key, entry] : document_.items())
            if (const std::string problem = saved_entry_problem(entry); !problem.empty())
                LOG_WARNING(kTag) << "The saved options of '" << log::printable(log::excerpt(key)) << "' in " << path_
                                  << " cannot be used: " << problem << "; the model's loads are refused until they are "
                                  << "saved again or reset";
        return;
    }
    if (!loaded.is_null()) LOG_WARNING(kTag) << "recipe_options.json is not a JSON object; resetting to empty object";
}

void RecipeOptionsStore::migrate(const std::function<bool(const std::string&)>& is_builtin) {
    json result = json::object();
    int moved = 0;
    // Scoped and unrelated keys first, so a bare key always meets its twin.
    for (const auto& [key, entry] : document_.items())
        if (parse_scoped_name(key) || !is_builtin(key)) result[key] = entry;
    for (const auto& [key, entry] : document_.items()) {
        if (parse_scoped_name(key) || !is_builtin(key)) continue;
        const std::string target = "builtin." + key;
        if (result.contains(target))
            merge_missing(result[target], entry);
        else
            result[target] = entry;
        ++moved;
    }
    if (moved == 0) return;
    document_ = std::move(result);
    try {
        utils::save_json_atomic(path_, document_, utils::SavedAccess::OwnerOnly);
        LOG_INFO(kTag) << "migrated " << moved << " legacy recipe_options keys to builtin. prefix";
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Could not persist migrated recipe_options.json: " << e.what();
    }
}

json RecipeOptionsStore::all() const {
    std::lock_guard lock(mutex_);
    return document_;
}

json RecipeOptionsStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = document_.find(key);
    return it != document_.end() && it->is_object() ? *it : json::object();
}

json RecipeOptionsStore::apply_patch(const std::string& key, const json& patch) {
    std::lock_guard lock(mutex_);
    const auto it = document_.find(key);
    json entry = it != document_.end() && it->is_object() ? *it : json::object();
    if (patch.is_object()) {
        for (const auto& [option, value] : patch.items()) {
            if (value.is_null())
                entry.erase(option);
            else
                entry[option] = value;
        }
    }
    return store_locked(key, entry);
}

json RecipeOptionsStore::replace(const std::string& key, const json& options) {
    std::lock_guard lock(mutex_);
    return store_locked(key, options.is_object() ? options : json::object());
}

json RecipeOptionsStore::store_locked(const std::string& key, const json& entry) {
    json next = document_;
    if (is_empty_entry(entry))
        next.erase(key);
    else
        next[key] = entry;
    utils::save_json_atomic(path_, next, utils::SavedAccess::OwnerOnly);
    document_ = std::move(next);
    const auto it = document_.find(key);
    return it != document_.end() ? *it : json::object();
}

}  // namespace nimbo::models
