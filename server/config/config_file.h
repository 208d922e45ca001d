#pragma once
// The settings files on disk: the shipped defaults (with each recipe's
// computed section), the optional defaults override and the user's config.json.

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class ConfigFile {
public:
    // Defaults with the user's config.json merged over them; migrates and
    // rewrites an older file. An empty directory means get_config_dir(). A
    // value of the file that a set request refuses (replace_refused_values;
    // a number too large for a double too) is replaced for the run, with a
    // warning naming the key, the value, the file and the value used; the file
    // keeps it, and is not migrated while it holds one. Unknown keys (with the
    // nearest known key) and a missing extra_models_dir are warnings.
    static nlohmann::json load(const std::string& config_dir);

    // Built-in defaults with the NIMBARI_DEFAULTS_PATH override merged over them.
    static nlohmann::json load_defaults();

    // The factory defaults alone.
    static nlohmann::json load_builtin_defaults();

    // The stored config.json, or {} when missing, unreadable or malformed (a
    // malformed file is moved aside with ".corrupted" appended, with an error
    // naming the line, the column and the new name; an earlier copy of that
    // name first moves to ".corrupted.1", ".corrupted.2" ...).
    static nlohmann::json load_raw(const std::string& config_dir);

    // Writes the document as config.json through config.json.tmp.
    static void save(const std::string& config_dir, const nlohmann::json& document);

    // Reads config.json, lets `edit` change it and saves it, all under the
    // config-file lock, so concurrent writers never lose each other's change.
    // A config.json that exists but cannot be read or parsed as an object is
    // never replaced: the update throws and the file stays as it is.
    static void update(const std::string& config_dir, const std::function<void(nlohmann::json&)>& edit);

    // Merges `updated` over the stored settings and writes back only what
    // differs from the defaults.
    static void merge_user_settings(const std::string& config_dir, const nlohmann::json& updated);
};

// The document's integer "config_version", held within 32 bits (2^32 + 1 is
// above every version, not 1); 0 when it has none or another kind of value.
int config_version_of(const nlohmann::json& document);
nlohmann::json migrate_no_broadcast(nlohmann::json document);
void migrate_ctx_size_default(nlohmann::json& document);

}  // namespace nimbo
