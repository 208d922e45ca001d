#pragma once
// The load options users saved for single models, kept in
// "recipe_options.json" of the configuration directory: one JSON object whose
// keys are scoped model names ("builtin." + a built-in name, "user." ...) and
// whose values are objects of option values. The document lives in memory,
// every read is served from there, and every change rewrites the whole file
// atomically. A change whose file write fails is not kept in memory either. A
// file edited since the server last read or wrote it is read again before a
// change, which then applies to what it holds; one that holds no object (or,
// read again, does not parse) is left as it is and the change is refused.

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/utils/paths/file_stamp.h"

namespace nimbo::models {

// A model's key in the document: the name itself when it carries a scope
// prefix, else "builtin." + the name.
std::string saved_options_key(const std::string& name);

class RecipeOptionsStore {
public:
    // Reads the file; a missing file gives an empty document, a document that
    // is not an object gives one for the run (with a warning) and refuses every
    // change while the file holds it, and a file that does not parse throws
    // the loader's error. An entry holding a value of a
    // wrong type is kept as it is, with a warning naming the file, the key
    // and the option (saved_entry_problem).
    explicit RecipeOptionsStore(std::string path);

    // Puts "builtin." before every unscoped key the predicate calls a built-in
    // model. When the prefixed key already exists it keeps its values and takes
    // only the options it lacks from the bare entry. Rewrites the file only when
    // a key moved. Runs before the store is shared: takes no lock.
    void migrate(const std::function<bool(const std::string& bare_name)>& is_builtin);

    nlohmann::json all() const;
    // The key's entry; {} when absent or not an object.
    nlohmann::json get(const std::string& key) const;
    // get of the document the next change starts from: the file's when it was
    // edited since; throws as that change would when it is refused.
    nlohmann::json get_current(const std::string& key) const;
    // Null members remove an option, others set it; a patch that is not an
    // object changes nothing (the file is still written). Returns the entry as
    // stored ({} when removed). A refused change or a failed write throws and
    // changes nothing.
    nlohmann::json apply_patch(const std::string& key, const nlohmann::json& patch);
    // The entry becomes the options when they are an object, else it is removed.
    nlohmann::json replace(const std::string& key, const nlohmann::json& options);

private:
    void warn_unusable_entries(const nlohmann::json& document) const;
    std::string not_an_object_refusal() const;
    // The document a change starts from: the one in memory, or the file's when
    // it changed since it was last read or saved. Throws, changing nothing,
    // when the change is refused.
    nlohmann::json base_locked() const;
    // Stores the entry (an empty one removes the key) in the base document,
    // writes it and only then keeps it, with the file's stamp.
    nlohmann::json store_locked(nlohmann::json base, const std::string& key, const nlohmann::json& entry);

    const std::string path_;
    mutable std::mutex mutex_;
    nlohmann::json document_ = nlohmann::json::object();  // guarded by mutex_
    std::string refusal_;                                 // why every change is refused, or empty; guarded by mutex_
    utils::DocumentStamp stamp_;                          // guarded by mutex_
};

}  // namespace nimbo::models
