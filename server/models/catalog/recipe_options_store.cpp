/*
 * Keeps the saved recipe options of models in memory and in one JSON file. Changes go through
 * base_locked, which picks the held document or, if the file has changed, its present content;
 * store_locked then writes the result and adopts it. Plain reads use the held document, while
 * get_current takes the same base as a change. A file that holds something other than an object
 * blocks changes until it is mended.
 */
#include "server/models/catalog/recipe_options_store.h"

#include <exception>
#include <stdexcept>

#include "server/models/store/name_index.h"
#include "server/recipes/recipe_options.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

// Scalars such as false, 0 or "" are not empty; only null, {} and [] are.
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

RecipeOptionsStore::RecipeOptionsStore(std::string path) : path_(std::move(path)), stamp_(path_) {
    // Noted before the read, so that a write falling between the two still shows up as a change.
    stamp_.note();
    json loaded = utils::load_optional_json(path_);
    if (loaded.is_object()) {
        document_ = std::move(loaded);
        warn_unusable_entries(document_);
        return;
    }
    if (loaded.is_null()) return;
    // The file is its owner's to mend: no save replaces it while it holds no object.
    refusal_ = not_an_object_refusal();
    LOG_WARNING(kTag) << "recipe_options.json is not a JSON object; resetting to empty object for this run: " << path_
                      << " is left as it is, and options saves are refused until it holds one";
}

void RecipeOptionsStore::warn_unusable_entries(const json& document) const {
    for (const auto& [key, entry] : document.items())
        if (const std::string problem = saved_entry_problem(entry); !problem.empty())
            LOG_WARNING(kTag) << "The saved options of '" << log::printable(log::excerpt(key)) << "' in " << path_
                              << " cannot be used: " << problem << "; the model's loads are refused until they are "
                              << "saved again or reset";
}

std::string RecipeOptionsStore::not_an_object_refusal() const {
    return utils::left_as_it_is("the options", path_, "does not hold a JSON object");
}

// The caller must hold mutex_. Neither document_ nor the stamp is updated here, so a changed file
// is read again on each call until a save succeeds.
json RecipeOptionsStore::base_locked() const {
    if (!stamp_.changed()) {
        if (!refusal_.empty()) throw std::runtime_error(refusal_);
        return document_;
    }
    // Someone else wrote the file since the server read or saved it: a change
    // starts from what it holds now rather than overwrite it.
    json loaded;
    try {
        loaded = utils::load_optional_json(path_);
    } catch (const std::exception& e) {
        throw std::runtime_error(utils::left_as_it_is(
            "the options", path_, std::string("changed since it was read and is not valid now (") + e.what() + ")"));
    }
    // The file is gone or holds null: the change starts from nothing, and entries still held in
    // memory are not brought back.
    if (loaded.is_null()) return json::object();
    if (!loaded.is_object()) throw std::runtime_error(not_an_object_refusal());
    LOG_INFO(kTag) << "Read " << path_ << " again, as it changed since the server last read or wrote it";
    warn_unusable_entries(loaded);
    return loaded;
}

// Takes no lock, so it belongs before the store is shared between threads. With "x" built in,
// {"x": {"a": 1, "b": 2}, "builtin.x": {"a": 9}} becomes {"builtin.x": {"a": 9, "b": 2}}.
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
    // Adopted before saving, so this run uses the migrated keys even if the file cannot be
    // written.
    document_ = std::move(result);
    try {
        utils::save_json_atomic(path_, document_, utils::SavedAccess::OwnerOnly);
        stamp_.note();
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

json RecipeOptionsStore::get_current(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json base = base_locked();
    const auto it = base.find(key);
    return it != base.end() && it->is_object() ? *it : json::object();
}

json RecipeOptionsStore::apply_patch(const std::string& key, const json& patch) {
    std::lock_guard lock(mutex_);
    json base = base_locked();
    const auto it = base.find(key);
    json entry = it != base.end() && it->is_object() ? *it : json::object();
    if (patch.is_object()) {
        for (const auto& [option, value] : patch.items()) {
            // Null removes an option: {"a": 1, "b": 2} patched with {"a": null, "c": 3} gives
            // {"b": 2, "c": 3}. A patch that is not an object changes no option, yet the entry is
            // still saved.
            if (value.is_null())
                entry.erase(option);
            else
                entry[option] = value;
        }
    }
    return store_locked(std::move(base), key, entry);
}

json RecipeOptionsStore::replace(const std::string& key, const json& options) {
    std::lock_guard lock(mutex_);
    json base = base_locked();
    // Options that are not an object act as a reset, because store_locked erases the key for an
    // empty entry.
    return store_locked(std::move(base), key, options.is_object() ? options : json::object());
}

json RecipeOptionsStore::store_locked(json next, const std::string& key, const json& entry) {
    if (is_empty_entry(entry))
        next.erase(key);
    else
        next[key] = entry;
    // Saving comes first: if it throws, the held document, the stamp and any refusal remain as
    // they were, so memory never runs ahead of the file here.
    utils::save_json_atomic(path_, next, utils::SavedAccess::OwnerOnly);
    stamp_.note();
    refusal_.clear();
    document_ = std::move(next);
    // An erased key is answered with {}, so callers get an object after a reset.
    const auto it = document_.find(key);
    return it != document_.end() ? *it : json::object();
}

}  // namespace nimbo::models
